#pragma once

// The local API between the background guard and its clients (the desktop app and the
// command line): HTTP/1.1 on a Unix socket only the same user can reach, the routes over a
// Backend the guard implements, the event hub with its stream, and the client.

#include "localapi/client.h"
#include "localapi/errors.h"
#include "localapi/hub.h"
#include "localapi/records.h"
#include "localapi/server.h"
#include "localapi/transport.h"
