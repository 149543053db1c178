#include "cmd/vrel/frame/shown_output.h"

#include "base/json.h"
#include "base/process.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"

namespace vrelcli {

base::Result<void> PrintShownOutput(App& app, const std::function<nlohmann::ordered_json()>& value,
                                    const std::function<std::string()>& text) {
  // The output's own writer escapes what it is given; the escaped bytes then leave in one
  // checked write instead of the writer's, which ignores errors.
  StringWriter shown;
  if (app.json) {
    shown.WriteJSON(JSONText(value()));
  } else {
    shown.Write(text());
  }
  int fd = app.Out().Fd();
  if (fd < 0) {
    app.Out().Write(shown.Text());
    return {};
  }
  if (auto written = base::WriteAll(fd, shown.Text()); !written) {
    return base::Fail(base::Errorf("standard output: {}", written.error()));
  }
  return {};
}

}  // namespace vrelcli
