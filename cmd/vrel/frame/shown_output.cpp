#include "cmd/vrel/frame/shown_output.h"

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"

namespace vrelcli {

base::Result<void> PrintShownOutput(App& app, const std::function<nlohmann::ordered_json()>& value,
                                    const std::function<std::string()>& text) {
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
