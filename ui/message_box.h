// The window's message boxes, all through this one module: plain notices (ShowMessage), Yes/No
// questions captioned "Velloran", information notices captioned with the frame's caption text, and
// the exception display.
// Tests install a MessageScript: boxes are then recorded instead of shown, and questions take the
// script's answers.
#pragma once

#include <QString>

#include <deque>
#include <vector>

class QWidget;

namespace velloran::ui {

enum class MessageKind { Plain, Question, Information, Critical };

struct MessageRecord {
  MessageKind kind;
  QString caption;
  QString text;
};

class MessageScript {
 public:
  MessageScript();
  ~MessageScript();
  MessageScript(const MessageScript&) = delete;
  MessageScript& operator=(const MessageScript&) = delete;

  std::vector<MessageRecord> records;
  // Answers to questions in order (true = Yes); a question with no answer left gets No.
  std::deque<bool> answers;
};

// Plain message box with an OK button, captioned with the application's title.
void ShowMessage(QWidget* owner, const QString& text);
// Yes/No question with the question icon, captioned "Velloran"; true for Yes.
[[nodiscard]] bool AskYesNo(QWidget* owner, const QString& text);
// Information notice with an OK button.
void ShowInformation(QWidget* owner, const QString& caption, const QString& text);
// The application's standard exception display: a critical box captioned with the application's
// title, for an exception that left an event handler.
void ShowException(const QString& text);

}  // namespace velloran::ui
