#pragma once

// Connecting the program to a GitHub account: the device-flow sign-in that hands out a user
// key with no token to create or paste, and the store that keeps that key on this device
// (the system keychain, else a file only the user can read).

#include "ghauth/device.h"
#include "ghauth/store.h"
