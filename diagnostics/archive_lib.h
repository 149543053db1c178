// libarchive, loaded when `vrel upgrade` first opens a release archive rather than when the
// program starts: the library brings a dozen shared objects of its own (XML, ICU, several
// compressors, ACLs) whose loading every other command would pay for.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace diagnostics {

// The libarchive functions release extraction calls, resolved from the shared library.
struct ArchiveLib {
// clang-format off
#define VREL_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_format_zip) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_read_open_filename) \
  X(archive_read_next_header) \
  X(archive_read_data) \
  X(archive_error_string) \
  X(archive_entry_pathname) \
  X(archive_entry_filetype)
  // clang-format on
#define VREL_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  VREL_ARCHIVE_FUNCTIONS(VREL_ARCHIVE_MEMBER)
#undef VREL_ARCHIVE_MEMBER
};

// The library's file names on this platform, in the order they are tried.
std::vector<const char*> ArchiveLibCandidates();
// What to install when none of them is there, for the error.
std::string ArchiveLibInstallHint();
// Loads the functions from the first of `candidates` that has them all; the error names the
// library wanted, why each candidate failed and what to install.
base::Result<ArchiveLib> LoadArchiveLibFrom(const std::vector<const char*>& candidates);

// Loads libarchive once per process; later calls return the first outcome. Thread-safe.
base::Result<const ArchiveLib*> LoadArchiveLib();

}  // namespace diagnostics
