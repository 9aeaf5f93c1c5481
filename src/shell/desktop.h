// What the application needs from the face it is shown in: events to the front end and dialogs.
// The window face answers dialogs natively, serve mode through the front end in the browser.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace shell {

// The name the desktop knows the program by: its desktop entry (<id>.desktop), its icon in the
// icon theme, its AppStream component and its window's application id.
inline constexpr std::string_view kAppId = "org.quorvel.Quorvel";

// A message dialog. Kind is "info", "question" or "error". Without buttons the face shows one
// "OK" button and answers "OK".
struct MessageDialog {
  std::string Kind;
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;
  std::string DefaultButton;
  std::string CancelButton;  // the answer when the dialog is dismissed (Escape, closing it)
};

// A desktop notification: something finished while the user may be looking elsewhere.
struct Notification {
  std::string Summary;
  std::string Body;
  bool Urgent = false;  // a failure, which the desktop may keep on screen until it is seen
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Sends the event to every front end listening; never blocks on one. Any thread.
  virtual void Emit(const std::string& name, const base::Json& payload) = 0;

  // Blocks until the dialog is dismissed and returns the exact label of the chosen button, or an
  // error when the dialog could not be shown or ctx ended first. Any thread.
  virtual base::Result<std::string> Message(const base::Context& ctx, const MessageDialog& dialog) = 0;

  // The chosen folder's absolute path, "" when cancelled, or an error. Any thread.
  virtual base::Result<std::string> ChooseFolder(const base::Context& ctx, const std::string& start_folder,
                                                 const std::string& title, bool can_create) = 0;

  // The chosen file's absolute path, "" when cancelled, or an error. Any thread.
  virtual base::Result<std::string> SaveFile(const base::Context& ctx, const std::string& file_name,
                                             const std::string& title) = 0;

  // Tells the user through the desktop's notifications when the face has a window that is not in
  // front; a face without a window shows nothing. Never blocks. Any thread.
  virtual void Notify(const Notification&) {}
};

}  // namespace shell
