// Opens a control connection to the hub the way the runtime's tools do:
// connect with a handler for pushed messages, then introduce this process as
// a "control" client. Shared by the hub's test control and the host's, so
// the greeting exists once in test code.
#pragma once

#include "hubclient.h"
#include "hubprotocol.h"

#include <cstdint>
#include <string>
#include <utility>

#include <unistd.h>

namespace hubtest
{
// False when no hub answers or it does not accept the greeting; `tool` is
// the name this client gives itself.
inline bool ConnectControl(hub::CHubConnection& connection, hub::PushHandlerFn onPush, const char* tool)
{
    std::string error;
    if (!connection.Connect(std::move(onPush), &error))
        return false;
    hub::CHubWriter hello;
    hello.Str("control").U32(static_cast<uint32_t>(getpid())).I32(0).Str("").Str(tool);
    uint32_t type = 0;
    return connection.Request(hub::Msg_Hello, hello, &type, nullptr) && type == hub::Msg_HelloReply;
}
} // namespace hubtest
