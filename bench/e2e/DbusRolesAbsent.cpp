// The stand-ins of the D-Bus roles in a build without libdbus-1.
#include "DbusRoles.h"

#include <cstdio>

namespace pellandra::bench {

namespace {
int notBuilt() {
    std::fprintf(stderr, "end_to_end: built without libdbus-1, no D-Bus roles\n");
    return 1;
}
} // namespace

bool dbusRolesBuilt() {
    return false;
}

int dbusServiceRole(const Arguments &) {
    return notBuilt();
}

int dbusCallRole(const Arguments &) {
    return notBuilt();
}

} // namespace pellandra::bench
