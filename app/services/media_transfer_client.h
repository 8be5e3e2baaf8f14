#pragma once

#include "core/json.h"

#include <QCoro/QCoroTask>

#include <string>

namespace lumaret {

// What the voice media store needs of a service client: the address it talks to and the two
// signed media calls. The store builds and checks the JSON bodies itself; an implementation only
// sends them. Failures of the request (service errors, transport changes, time-outs) are raised
// as they are, as ApiException and its kinds.
class MediaTransferClient {
public:
    virtual ~MediaTransferClient() = default;

    // The normalised service address this client was made for.
    virtual std::string server() const = 0;

    // Signed PUT "/v1/groups/" + groupId + "/media/" + mediaId with `body`; the reply object.
    virtual QCoro::Task<Json> putMedia(std::string groupId, std::string mediaId, Json body) = 0;

    // Signed GET "/v1/groups/" + groupId + "/media/" + mediaId; the reply object.
    virtual QCoro::Task<Json> getMedia(std::string groupId, std::string mediaId) = 0;
};

} // namespace lumaret
