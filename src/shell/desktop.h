// What the application needs from the face it is shown in: events to the front end and dialogs.
// The window face answers dialogs natively, serve mode through the front end in the browser.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace shell {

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
};

}  // namespace shell
