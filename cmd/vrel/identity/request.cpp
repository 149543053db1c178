// `vrel id request <method> <url>`: one HTTP request with a DIDKey authorisation by the local
// identity key, optionally bound to the request and the active team certificate.
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "workspace/identity_request.h"

namespace vrelcli {

namespace {

using workspace::RawJSON;

// Sends one signed HTTP request and prints the response as raw body, JSON or text. Flags fill a
// requestOptions, runIDRequest adds the positional method and URL, and
// workspace::SendIdentityRequest does the signing and sending. The response is printed before its
// status is judged, so the body of a failed request can still be read.
struct requestOptions {
  workspace::IdentityRequestOptions o;
  bool raw = false;
};

// Pads "Status:" by hand to 13 columns. A body of string kind is printed as plain text, or
// "(empty)" when blank; other kinds are printed as indented JSON. Both ways the output ends with a
// newline.
std::string formatIDRequest(int status, const std::map<std::string, std::string>& headers,
                            const RawJSON& body) {
  std::string s = fmt::format("Status:      {}\n", status);
  if (!headers.empty()) {
    s += "Headers:\n";
    for (const auto& [k, v] : headers) s += SafeTerminalLine("- " + k + ": " + v) + "\n";
  }
  s += "Body:\n";
  if (body.kind == RawJSON::Kind::kString) {
    if (base::IsBlank(body.text)) {
      s += "(empty)\n";
    } else {
      s += SafeTerminalBlock(body.text, "");
      if (!body.text.ends_with('\n')) s += "\n";
    }
  } else {
    s += IndentedRawJSON(body) + "\n";
  }
  return s;
}

// Assembles the object as text because the body is a RawJSON and not an nlohmann value. The
// headers key is left out when there are none.
std::string requestJSON(int status, const std::map<std::string, std::string>& headers,
                        const RawJSON& body) {
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  // The doubled brace is fmt's escape for a single one.
  std::string s = fmt::format("{{\n  \"status\": {}", status);
  if (!headers.empty()) {
    std::string hj = JSONText(h);  // indented from the left margin, with a trailing newline
    // The trailing newline has to go before the loop, or it would gain two spaces and push the
    // following comma onto a line of its own.
    hj.pop_back();
    std::string shifted;
    for (char c : hj) {
      shifted += c;
      // Two spaces after each newline move the nested object one level in: a header line indented
      // by 2 ends up at 4, and the closing brace at 2. The first line needs none, as it follows
      // "headers" on the same line.
      if (c == '\n') shifted += "  ";
    }
    s += ",\n  \"headers\": " + shifted;
  }
  s += ",\n  \"body\": " + IndentedRawJSON(body, 1) + "\n}\n";
  return s;
}

base::Result<void> runIDRequest(App& app, const std::vector<std::string>& args, requestOptions& f) {
  f.o.method = args[0];
  f.o.url = args[1];
  workspace::IdentityResponse resp =
      TRY(workspace::SendIdentityRequest(app.Ctx(), SelectionOptionsOf(app), f.o));
  // The warning goes to the error stream, so the printed body or JSON is not mixed with it. The
  // size is that of the body as kept.
  if (resp.body_truncated) {
    app.Err().Write(fmt::format("Warning: response body cut at {} bytes\n", resp.body.size()));
  }
  // raw is tested first and so wins over JSON output. Standard output gets just the body, with a
  // newline added if a non-empty body lacks one; the status line goes to the error stream.
  if (f.raw) {
    std::string out = resp.body;
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    app.Out().Write(out);
    app.Err().Write(fmt::format("HTTP {}\n", resp.status));
  } else if (app.json) {
    app.Out().WriteJSON(requestJSON(resp.status, resp.headers, resp.decoded_body));
  } else {
    app.Out().Write(formatIDRequest(resp.status, resp.headers, resp.decoded_body));
  }
  // Statuses from 400 up make the command fail: 302 and 399 succeed, 404 does not.
  if (resp.status > 399)
    return base::Fail(fmt::format("request failed with status {}", resp.status));
  return {};
}

}  // namespace

void AddIDRequestCommand(Command& id, App& app) {
  auto* f = id.Make<requestOptions>();
  auto& cmd = id.AddCommand("request <method> <url>",
                            "Make a DIDKey-signed HTTP request with the local identity key");
  // runIDRequest reads args[0] and args[1] without a check and relies on this count.
  cmd.args = ExactArgs(2);
  cmd.Flags().String("sign", &f->o.sign, "JSON object describing the signed payload fields");
  cmd.Flags().String("sign-file", &f->o.sign_file, "Read the JSON sign payload from a file");
  cmd.Flags().String("body", &f->o.body, "Request body to send");
  cmd.Flags().String("body-file", &f->o.body_file, "Read the request body from a file");
  cmd.Flags().StringList("header", &f->o.headers, "Additional header in 'Name: Value' form");
  cmd.Flags().Bool("team-auth", &f->o.team_auth,
                   "Attach the active team certificate and sign a team-bound request payload");
  cmd.Flags().Bool("raw", &f->raw, "Print only the upstream response body");
  cmd.run = [&app, f](Invocation& inv) { return runIDRequest(app, inv.args, *f); };
}

}  // namespace vrelcli
