#pragma once

// The last step of the app's process before it becomes its updated self: the application
// lets go of its bus name and the session bus connection is closed, so that the new
// program, started with the same process id, becomes the one running instance instead of
// handing its start to a name that is still taken and ending at once.

typedef struct _GApplication GApplication;

namespace qv::desktop {

// Releases the application's bus name (waiting for the bus to confirm), drops the caller's
// reference to app and closes its bus connection. Call after the application's run has
// returned and right before ExecRestart.
void ReleaseApplication(GApplication* app);

}  // namespace qv::desktop
