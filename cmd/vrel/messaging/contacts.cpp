// `vrel contacts list|add|remove`: the identity's contact list, the senders from outside the
// team that the "team_and_contacts" inbound mode lets through.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/commands.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {

namespace {

// Lists, adds and removes contacts through the service client. Each command starts one ten-second
// context before resolving the selection, so the time spent there counts against the limit, as
// does every service call that follows. Adding and removing may take two calls: an add that meets
// a conflict reads the list to see whether the contact is already there, and a removal reads it
// first to find the id.
constexpr auto kContactsTimeout = std::chrono::seconds(10);

base::Result<void> runContactsList(App& app) {
  base::Context ctx = app.Ctx().WithTimeout(kContactsTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  vrelid::ContactListResponse list = TRY(cs.client->ListContacts(ctx));
  PrintOutput(app, vrelid::ToJSON(list), [&] { return FormatContactsList(list); });
  return {};
}

base::Result<void> runContactsAdd(App& app, const std::string& address, const std::string& label) {
  base::Context ctx = app.Ctx().WithTimeout(kContactsTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  vrelid::ContactCreateRequest req;
  req.contact_address = address;
  req.label = label;
  auto created = cs.client->CreateContact(ctx, req);
  if (!created && vrelid::HTTPStatusCode(created.error()) == 409) {
    // The address is a contact already: when with this same label (an earlier run added it),
    // there is nothing to do; any other contact under the address stays a refusal.
    auto list = cs.client->ListContacts(ctx);
    // Addresses are compared without outer blanks and ASCII case, so " Example.com/Bob " finds
    // example.com/bob. The label must match exactly, or the conflict stands.
    std::string want = base::ToLowerASCII(base::TrimSpace(address));
    // A failed listing becomes an empty vector, so the loop finds nothing and the original 409 is
    // what the user sees, not the listing error.
    for (const auto& c : list ? list->contacts : std::vector<vrelid::Contact>{}) {
      if (base::ToLowerASCII(base::TrimSpace(c.contact_address)) != want || c.label != label) {
        continue;
      }
      app.Report().Info(fmt::format("{} is already a contact with this label; nothing to do.",
                                    SafeTerminalLine(c.contact_address)));
      // Replaces the error with a success built from the existing contact, so the code below
      // prints it like a new one. The values are given by position and must follow the field order
      // of the response.
      created =
          vrelid::ContactCreateResponse{c.contact_id, c.contact_address, c.label, c.created_at};
      break;
    }
  }
  if (!created) return base::Fail(created.error());
  PrintOutput(app, vrelid::ToJSON(*created), [&] { return FormatContactAdd(*created); });
  return {};
}

// The service deletes by id, so the address is looked up first; it must match byte for byte.
base::Result<void> runContactsRemove(App& app, const std::string& address) {
  base::Context ctx = app.Ctx().WithTimeout(kContactsTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  vrelid::ContactListResponse list = TRY(cs.client->ListContacts(ctx));
  // Points into the list, which must stay alive and unchanged until the delete call has used the
  // id.
  const vrelid::Contact* found = nullptr;
  for (const auto& c : list.contacts) {
    if (c.contact_address == address) {
      found = &c;
      break;
    }
  }
  // An entry with an empty id counts as not found, so no delete request goes out without an id.
  if (found == nullptr || found->contact_id.empty()) {
    return base::Fail(base::Errorf("contact not found: {}", address));
  }
  vrelid::ContactDeleteResponse deleted = TRY(cs.client->DeleteContact(ctx, found->contact_id));
  if (app.json) {
    PrintJSON(app, vrelid::ToJSON(deleted));
  } else {
    app.Out().Write(fmt::format("Removed contact {}\n", SafeTerminalLine(address)));
  }
  return {};
}

}  // namespace

void AddContactsCommands(Command& root, App& app) {
  auto& contacts = root.AddCommand("contacts", "Manage contacts");
  contacts.group_id = "network";

  auto& list = contacts.AddCommand("list", "List contacts");
  list.args = NoArgs();
  list.run = [&app](Invocation&) { return runContactsList(app); };

  auto& add = contacts.AddCommand("add <address>", "Add a contact");
  add.args = ExactArgs(1);
  // Stays an empty string when --label is not given, and that empty label also takes part in the
  // comparison after a conflict.
  auto* label = root.Make<std::string>();
  add.Flags().String("label", label, "Label for the contact");
  add.run = [&app, label](Invocation& inv) { return runContactsAdd(app, inv.args[0], *label); };

  auto& remove = contacts.AddCommand("remove <address>", "Remove a contact by address");
  remove.args = ExactArgs(1);
  remove.run = [&app](Invocation& inv) { return runContactsRemove(app, inv.args[0]); };
}

}  // namespace vrelcli
