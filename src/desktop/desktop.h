#pragma once

// The desktop app's logic without a window: its connection to the guard (the API over the
// local API client, the Controller and its State), the notifications it builds, the one
// sentence per failure the user sees, its settings file, first run, start at login and the
// check of where it runs from; the console program it carries and turns protection on with,
// the take-over and refresh of a running guard, and its own signed updates; the service its
// page calls and the pure parts of its tray and notifier. The native shell
// (src/cmd/quorvalith-desktop) builds on these and links the toolkit.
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
// service.h       DesktopService: the page's methods, the tray's operations, the state pump,
//                 update checks; Updater and the hooks the native shell fills in
// bindings.cpp    the page's calls by number, bound to the service through bridge.h
// bridge.h        the contract with the page (bridge.json): method numbers, message shapes,
//                 the event and globals scripts, the app's origin
// guardapi.h      GuardAPI, the guard routes of the page and tray; ClientGuardAPI
// tray.h          Tray, relativeTime, the menu and TrayModel (when to draw it again)
// toolkit_notifier.h  ToolkitNotifier over a NotificationService: permission, button sets,
//                 sends and click routing
// startup.h       the command line, the switches and the first run
// tasks.h         Tasks, threads that are waited for; log.h LogFn

#include "desktop/adopt.h"
#include "desktop/api.h"
#include "desktop/appconfig.h"
#include "desktop/appupdate.h"
#include "desktop/autostart.h"
#include "desktop/bridge.h"
#include "desktop/cli.h"
#include "desktop/clock.h"
#include "desktop/controller.h"
#include "desktop/env.h"
#include "desktop/errors.h"
#include "desktop/guardapi.h"
#include "desktop/location.h"
#include "desktop/notification.h"
#include "desktop/runcmd.h"
#include "desktop/selfupdate.h"
#include "desktop/service.h"
#include "desktop/startup.h"
#include "desktop/state.h"
#include "desktop/toolkit_notifier.h"
#include "desktop/tray.h"
