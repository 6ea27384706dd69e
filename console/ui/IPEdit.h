#pragma once
// Address fields of the console: an IPv4 field that takes only dotted-decimal text, an IPv6
// field, and an upper-case hardware-address field (17 characters: 00:1A:2B:3C:4D:5E).

#include <QLineEdit>

#include "common/IPUtil.h"

namespace qs {

class TIPv4Edit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TIPv4Edit(QWidget* Parent);
  bool IsEmpty() const { return text().trimmed().isEmpty(); }
  // True with the address for four decimal parts of 0..255.
  bool GetAddr(TIPAddr& Addr) const;
  void SetAddr(const TIPAddr& Addr);
};

class TIPv6Edit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TIPv6Edit(QWidget* Parent);
  bool GetAddr(TIPAddr& Addr) const;
  void SetAddr(const TIPAddr& Addr);
};

class THWAddrEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit THWAddrEdit(QWidget* Parent);
  // Twelve hexadecimal digits, with or without ":" or "-" between the pairs.
  bool GetAddr(THWAddr& Addr) const;
  // With ":" separators.
  void SetAddr(const THWAddr& Addr);
};

}  // namespace qs
