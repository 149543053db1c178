/*
 * Looks up TXT records through c-ares and turns its callback style into a blocking call that heeds
 * the caller's context. Each lookup opens its own channel, sends one query and polls the channel's
 * sockets, while the callback writes the outcome into a state object shared with the waiting loop.
 * Failures become DNSError values, and the last function reads them back to tell a missing name
 * from other trouble.
 */
#include "vrelid/registry/txt_resolver.h"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/strings.h"

namespace vrelid {
namespace {

// call_once lets several threads make their first lookup at the same time while the global set-up
// runs just once.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> records;
};

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* st = static_cast<QueryState*>(arg);
  st->done = true;
  st->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* reply = nullptr;
  int rc = ares_parse_txt_reply_ext(abuf, alen, &reply);
  if (rc != ARES_SUCCESS) {
    st->status = rc;
    return;
  }
  // A TXT record is made of strings of at most 255 bytes, and c-ares returns each as a node of its
  // own. record_start marks the first one, so "abc" and "def" of one record are joined to "abcdef"
  // without a separator.
  for (ares_txt_ext* r = reply; r != nullptr; r = r->next) {
    std::string part(reinterpret_cast<const char*>(r->txt), r->length);
    if (r->record_start || st->records.empty()) {
      st->records.push_back(std::move(part));
    } else {
      st->records.back() += part;
    }
  }
  ares_free_data(reply);
}

// A name that exists without TXT records is reported like a name that doesn't exist, so callers
// treat both as not found.
base::Error dnsError(const std::string& name, int status) {
  DNSError e{name, "", false, false};
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      e.reason = "no such host";
      e.not_found = true;
      break;
    case ARES_ETIMEOUT:
      e.reason = "i/o timeout";
      e.timeout = true;
      break;
    default:
      e.reason = ares_strerror(status);
  }
  return base::Error::From(std::move(e));
}

}  // namespace

NetTXTResolver::NetTXTResolver(std::string servers) : servers_(std::move(servers)) {}

base::Result<std::vector<std::string>> NetTXTResolver::LookupTXT(const base::Context& ctx,
                                                                 const std::string& name) {
  TRY(ctx.Err());
  initLibrary();
  ares_channel channel = nullptr;
  ares_options opts{};
  int optmask = 0;
  if (int rc = ares_init_options(&channel, &opts, optmask); rc != ARES_SUCCESS) {
    return base::Fail(dnsError(name, rc));
  }
  struct ChannelGuard {
    ares_channel c;
    ~ChannelGuard() { ares_destroy(c); }
  } guard{channel};
  if (!servers_.empty()) {
    if (int rc = ares_set_servers_ports_csv(channel, servers_.c_str()); rc != ARES_SUCCESS) {
      return base::Fail(dnsError(name, rc));
    }
  }

  QueryState state;
  ares_query(channel, name.c_str(), 1 /* C_IN */, 16 /* T_TXT */, onAnswer, &state);

  // Drive the channel in short slices so that cancellation and the deadline are noticed.
  while (!state.done) {
    if (auto err = ctx.Err(); !err) {
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      return base::Fail(err.error());
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    if (fds.empty()) break;
    timeval tv{};
    timeval* next = ares_timeout(channel, nullptr, &tv);
    // The wait is the shorter of 50 ms and the time to the next c-ares time-out, but at least 1
    // ms: 200 ms gives 50, and 0 gives 1, which avoids a busy loop.
    int wait_ms = 50;
    if (next != nullptr) {
      wait_ms =
          std::min<int>(wait_ms, static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000));
    }
    int n = poll(fds.data(), fds.size(), std::max(wait_ms, 1));
    if (n <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const auto& p : fds) {
      ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  if (!state.done) return base::Fail(dnsError(name, ARES_ECONNREFUSED));
  if (state.status != ARES_SUCCESS) return base::Fail(dnsError(name, state.status));
  // An answer without records becomes a not-found error, so a successful result holds at least one
  // record.
  if (state.records.empty()) return base::Fail(dnsError(name, ARES_ENODATA));
  return state.records;
}

// The typed error decides when there is one. For other errors the lower-cased message is searched
// for the usual wordings.
bool isTXTNotFound(const base::Error& err) {
  if (const DNSError* d = err.As<DNSError>()) return d->not_found;
  std::string text = base::ToLowerASCII(err.Message());
  return text.find("no such host") != std::string::npos ||
         text.find("nxdomain") != std::string::npos || text.find("no answer") != std::string::npos;
}

}  // namespace vrelid
