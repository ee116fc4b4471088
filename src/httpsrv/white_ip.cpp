/*
 * Refuses any request whose peer address is not a loopback form, before any later middleware or
 * route runs.
 */
#include "httpsrv/white_ip.h"

#include <string>

namespace httpsrv {

bool IsLocalPeer(std::string_view peer_address) {
    return peer_address == "127.0.0.1" || peer_address == "::1" || peer_address == "::ffff:127.0.0.1";
}

Handler CheckWhiteIP(Handler next) {
    return [next = std::move(next)](Request& request) {
        if (!IsLocalPeer(request.PeerAddress())) {
            (void)httpbase::EchoJsonReplyRequestError(request, kOnlyLocal);
            return;
        }
        next(request);
    };
}

}  // namespace httpsrv
