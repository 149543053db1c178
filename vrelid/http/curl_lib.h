// libcurl, loaded when the first request is made rather than when the program starts: the
// library pulls in some thirty shared objects (TLS, IDN, compression, SSH, LDAP, Kerberos, ...)
// whose loading and relocation would otherwise be paid by every command, including the many
// that never touch the network.
#pragma once

#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include "base/error.h"

namespace vrelid::internal {

// The libcurl functions the transport calls, resolved from the shared library.
struct CurlLib {
// clang-format off
#define VREL_CURL_FUNCTIONS(X) \
  X(global_init) \
  X(easy_init) \
  X(easy_cleanup) \
  X(easy_setopt) \
  X(easy_getinfo) \
  X(easy_strerror) \
  X(free) \
  X(multi_init) \
  X(multi_cleanup) \
  X(multi_setopt) \
  X(multi_add_handle) \
  X(multi_remove_handle) \
  X(multi_perform) \
  X(multi_poll) \
  X(multi_wakeup) \
  X(multi_info_read) \
  X(multi_strerror) \
  X(slist_append) \
  X(slist_free_all) \
  X(url) \
  X(url_cleanup) \
  X(url_set) \
  X(url_get) \
  X(url_strerror)
  // clang-format on
#define VREL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VREL_CURL_FUNCTIONS(VREL_CURL_MEMBER)
#undef VREL_CURL_MEMBER
};

// Loads libcurl and runs its global initialisation, once per process; later calls return the
// first outcome. Thread-safe.
base::Result<const CurlLib*> LoadCurl();

// The loaded library. Only after LoadCurl succeeded.
const CurlLib& Curl();

}  // namespace vrelid::internal
