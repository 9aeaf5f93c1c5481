// What the two faces (the window and serve mode) share: the event hub, the operations, the bridge
// and the updater around one App.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/bridge.h"
#include "shell/updater.h"

namespace shell {

struct Face {
  EventHub hub;
  Registry registry;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Scheduler> scheduler;
  std::unique_ptr<RelaunchGate> gate;
  std::unique_ptr<Updater> updater;

  // After the App's start-up: registers its operations, starts the bridge on host:port with a new
  // token, then the updater (the last steps of start-up). Fails when the bridge cannot start.
  base::Status Start(App& app, DialogBroker* dialogs, const std::string& host, int port,
                     std::span<const Asset> assets);
  // The session's token; "" before Start.
  const std::string& Token() const { return token_; }
  // Stops the bridge and the updater's polls.
  void Stop();

 private:
  std::string token_;
};

// Runs the window face; nullopt when no display can be opened (the caller then serves instead).
std::optional<int> RunWindow(int argc, char** argv, std::span<const Asset> assets);

}  // namespace shell
