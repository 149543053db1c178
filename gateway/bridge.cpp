// The bridge contract's shared error.
#include "gateway/bridge.h"

namespace gateway {

const base::Error& ErrBridgeNotConfigured() {
  static const base::Error e = base::Error::New("a2a bridge is not configured");
  return e;
}

}  // namespace gateway
