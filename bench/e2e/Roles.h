// The roles of the end-to-end benchmark, each run in a process of its own (a
// copy of the program): our receiver and sender, and the raw pull and push
// sockets of the transport floor. Each writes its figures into the result
// file the driver names (Protocol.h).
#pragma once

#include "Protocol.h"

namespace pellandra::bench {

//   receive  --channel C --result FILE
int receiveRole(const Arguments &arguments);
//   send     --channel C --count N --payload L --tag T --start-at NS --result FILE
//            [--sleep | --sleep-counter FILE]
//            (PELLANDRA_IGNORE_RECEIPTS=1 in its environment: sends without receipts)
int sendRole(const Arguments &arguments);
//   raw-pull --address A --size S [--stops N] --result FILE
//            (returns on the Nth stop message, one from each push)
int rawPullRole(const Arguments &arguments);
//   raw-push --address A --count N --size S --mode fresh|kept --start-at NS --result FILE
int rawPushRole(const Arguments &arguments);

//   lock-user --prefix P --channels N --ready FILE
//            sends once to each of the absent channels P-0 .. P-(N-1), then runs
//            until SIGTERM
int lockUserRole(const Arguments &arguments);
//   first-send --channel C --result FILE
//            the first and the second send of this process, each timed
int firstSendRole(const Arguments &arguments);

} // namespace pellandra::bench
