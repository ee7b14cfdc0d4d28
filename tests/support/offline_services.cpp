// Every test process starts off the public relays and lookup services, so
// that an endpoint built with the defaults (in the test, or in a probe or a
// link-host it starts, which inherit this environment) reaches only what the
// test itself names.
#include <stdlib.h>

#include <initializer_list>

namespace {

struct OfflineServices {
  OfflineServices() {
    for (const char* name : {"VARN_RELAYS", "VARN_PKARR_RELAY", "VARN_LOOKUP_ORIGIN"}) ::setenv(name, "none", 1);
  }
};
const OfflineServices offline_services;

}  // namespace
