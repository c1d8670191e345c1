#pragma once

// The desktop app's logic without a window: its connection to the guard (the API over the
// local API client, the Controller and its State), the notifications it builds, the one
// sentence per failure the user sees, its settings file, first run, start at login and the
// check of where it runs from. The native shell builds on these and links the toolkit.
//
// api.h           API, what the controller uses of the guard; ClientAPI over localapi::Client
// controller.h    Controller: Run, State, Subscribe, SetLastError; the waits it keeps
// state.h         State and ScanProgress with their JSON for the front end; StateQueue
// clock.h         Clock, the controller's time (RealClock in the app)
// notification.h  Notification, Action, Notifier; the alert, decision and note builders
// errors.h        FriendlyError, FilePreviewError, TurnOnOutcome; ErrCLIMissing, ErrCLIInUse,
//                 ErrNetwork and the records ErrInstallFailed and ErrTemporaryLocation
// appconfig.h     AppConfig ("desktop.json"), FirstRun, NoteAppVersion, RemoveAppLeftovers,
//                 GuardProbe, TrayFailed, AppID
// location.h      AppLocation, StableAppPath, CurrentLocation, LocationFor
// autostart.h     start at login: the XDG autostart entry
// env.h           EnvLookup and the user's configuration folder
// fakes.h         FakeClock, FakeNotifier and FakeAPI for tests and benchmarks

#include "desktop/api.h"
#include "desktop/appconfig.h"
#include "desktop/autostart.h"
#include "desktop/clock.h"
#include "desktop/controller.h"
#include "desktop/env.h"
#include "desktop/errors.h"
#include "desktop/location.h"
#include "desktop/notification.h"
#include "desktop/state.h"
