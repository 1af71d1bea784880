// The D-Bus roles of the end-to-end benchmark, the comparison a desktop user
// already has at hand: a service that owns a name on the bench's private bus
// and answers a method call with one string argument by an empty reply, and a
// client that calls it over a kept connection or a new one per call. Built
// with libdbus-1 when it is found; otherwise both roles say so and fail.
#pragma once

#include "Protocol.h"

namespace pellandra::bench {

// Whether this program was built with the D-Bus roles.
bool dbusRolesBuilt();

//   dbus-service --address A --ready FILE
//            owns dbusServiceName, answers dbusDeliverMethod, returns on dbusStopMethod
int dbusServiceRole(const Arguments &arguments);
//   dbus-call --address A --count N --size S --mode kept|fresh --start-at NS --result FILE
int dbusCallRole(const Arguments &arguments);

} // namespace pellandra::bench
