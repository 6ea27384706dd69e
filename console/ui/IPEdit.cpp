/*
 * Offers address fields that are lenient while the user types and strict when the value is read.
 * Validators and length limits let half-typed text stand; GetAddr trims the text and returns false
 * unless it forms a whole address, so callers must test the result before using Addr.
 */
#include "console/ui/IPEdit.h"

#include <QRegularExpressionValidator>

namespace qs {

namespace {

// One part from 0 to 255 without a leading zero: 249 fits the second choice and 7 the last, while
// 256 and 07 fit none. The parentheses keep the alternatives together when the pattern is joined
// into a longer one.
const QString kOctet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";

}  // namespace

TIPv4Edit::TIPv4Edit(QWidget* Parent) : QLineEdit(Parent) {
  // Up to four parts of one to three digits; GetAddr decides whether the text is complete.
  setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}(\\.[0-9]{0,3}){0,3}"), this));
  setMaxLength(15);
}

bool TIPv4Edit::GetAddr(TIPAddr& Addr) const {
  static const QRegularExpression full("^" + kOctet + "(\\." + kOctet + "){3}$");
  const QString t = text().trimmed();
  if (!full.match(t).hasMatch()) return false;
  Addr = TIPAddr(t.toStdString());
  return true;
}

void TIPv4Edit::SetAddr(const TIPAddr& Addr) { setText(QString::fromStdString(IPAddrToStr(Addr))); }

TIPv6Edit::TIPv6Edit(QWidget* Parent) : QLineEdit(Parent) {
  // 39 characters hold eight groups of four digits and seven colons. The dot is not accepted, so
  // an address with a dotted IPv4 tail cannot be typed.
  setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9A-Fa-f:]{0,39}"), this));
}

bool TIPv6Edit::GetAddr(TIPAddr& Addr) const {
  const std::string t = text().trimmed().toStdString();
  TIn6_addr v6;
  if (t.empty() || !IsValidIPv6Str(t) || !StrToIPv6(t, v6)) return false;
  Addr = TIPAddr(v6);
  return true;
}

void TIPv6Edit::SetAddr(const TIPAddr& Addr) { setText(QString::fromStdString(IPAddrToStr(Addr))); }

THWAddrEdit::THWAddrEdit(QWidget* Parent) : QLineEdit(Parent) {
  setMaxLength(17);
  // Upper case as it is typed.
  connect(this, &QLineEdit::textEdited, this, [this](const QString& Text) {
    if (Text == Text.toUpper()) return;
    // setText moves the cursor to the end, which would disturb typing in the middle. It does not
    // emit textEdited, so this handler is not entered again.
    const int at = cursorPosition();
    setText(Text.toUpper());
    setCursorPosition(at);
  });
}

bool THWAddrEdit::GetAddr(THWAddr& Addr) const {
  static const QRegularExpression form("^[0-9A-Fa-f]{2}([:-]?[0-9A-Fa-f]{2}){5}$");
  const QString t = text().trimmed();
  return form.match(t).hasMatch() && StrToHWAddr(t.toStdString(), Addr);
}

void THWAddrEdit::SetAddr(const THWAddr& Addr) { setText(QString::fromStdString(HWAddrToStr(Addr, ':'))); }

}  // namespace qs
