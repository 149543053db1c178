#include "cmd/vrel/frame/shown_output.h"

#include "base/json.h"
#include "base/std_fds.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"

namespace vrelcli {

base::Result<void> RequireShownOutput() {
  if (!base::StdoutClosedAtStart()) return {};
  return base::Fail(base::Error::New(
      "standard output is closed: messages read now could not be shown, so none are read"));
}

base::Result<void> PrintShownOutput(App& app, const std::function<nlohmann::ordered_json()>& value,
                                    const std::function<std::string()>& text) {
  TRY(RequireShownOutput());
  if (app.json) {
    app.Out().WriteJSON(JSONText(value()));
  } else {
    app.Out().Write(text());
  }
  // The writer keeps its first failed write (and writes nothing after it), so this tells
  // whether everything shown so far arrived.
  return app.Out().Flush();
}

}  // namespace vrelcli
