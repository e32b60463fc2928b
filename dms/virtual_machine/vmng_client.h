#pragma once
// The client face of the virtual-function message devices: the records a
// client registers and the four registration calls, as the message-device
// module declares them. The device manager calls them directly: that module
// is one of its load dependencies and is loaded before it.
#include "../delmire/delmire.h"
