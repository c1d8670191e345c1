#pragma once

// The desktop app's logic without a window: its connection to the guard (the API over the
// local API client, the Controller and its State), the notifications it builds, the one
// sentence per failure the user sees, its settings file, first run, start at login and the
// check of where it runs from; the console program it carries and turns protection on with,
// the take-over and refresh of a running guard, and its own signed updates. The native shell
// builds on these and links the toolkit.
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
// cli.h           the console program it carries: EnsureCLI, CheckEmbeddedCLI, FindCLI,
//                 BundledCLIVersion, the setup step and Setup (TurnOn, Adopt)
// runcmd.h        runCmd and the runners of its child programs; setup.log, memTail
// adopt.h         Adopter and GuardRefresher: taking over and refreshing a running guard
// selfupdate.h    Feed (Latest, DownloadVerified), UpdateInfo and the update texts
// appupdate.h     AppUpdater: install over the AppImage and restart; the update target
// gio_restart.h   ReleaseApplication before the restart (library qv_desktop_gio)
// fake_releases.h a signed loopback release site for tests

#include "desktop/adopt.h"
#include "desktop/api.h"
#include "desktop/appconfig.h"
#include "desktop/appupdate.h"
#include "desktop/autostart.h"
#include "desktop/cli.h"
#include "desktop/clock.h"
#include "desktop/controller.h"
#include "desktop/env.h"
#include "desktop/errors.h"
#include "desktop/location.h"
#include "desktop/notification.h"
#include "desktop/runcmd.h"
#include "desktop/selfupdate.h"
#include "desktop/state.h"
