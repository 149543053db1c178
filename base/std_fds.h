// Descriptors 0, 1 and 2 held open from the start of a program. A program started with one of
// them closed would otherwise hand that number to the first file or socket it opens, and what it
// prints would go there: into a connection to a service, or into a state file.
#pragma once

namespace base {

// Opens /dev/null on each of descriptors 0-2 that is not open. Call first thing in main(), before
// anything opens a file or a socket; safe to call more than once (only the first call records).
void HoldStandardDescriptors();

// Whether descriptor 1 was closed when the program started (HoldStandardDescriptors then put
// /dev/null there): what it prints reaches no one.
bool StdoutClosedAtStart();

}  // namespace base
