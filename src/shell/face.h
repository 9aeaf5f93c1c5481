// What the two faces (the window and serve mode) share: the event hub, the operations, the bridge
// and the updater around one App.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/bridge.h"
#include "shell/inhibit.h"
#include "shell/updater.h"

namespace shell {

struct Face {
  EventHub hub;
  Registry registry;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Scheduler> scheduler;
  std::unique_ptr<RelaunchGate> gate;
  std::unique_ptr<Updater> updater;
  // Keeps the computer awake while the App is busy (a backup, a final check or an eject runs).
  std::unique_ptr<SleepInhibitor> inhibitor;

  // After the App's start-up: registers its operations, starts the bridge on host:port with a new
  // token, then the updater and the sleep inhibitor (the last steps of start-up). Fails when the
  // bridge cannot start.
  base::Status Start(App& app, DialogBroker* dialogs, const std::string& host, int port, std::span<const Asset> assets);
  // The session's token; "" before Start.
  const std::string& Token() const { return token_; }
  // Stops the bridge, the updater's polls and the sleep inhibitor. REQUIRES: the App still exists.
  void Stop();

 private:
  std::string token_;
};

// Runs the window face; nullopt when no display can be opened (the caller then serves instead).
std::optional<int> RunWindow(int argc, char** argv, std::span<const Asset> assets);

}  // namespace shell
