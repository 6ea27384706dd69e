#pragma once
// Base records, text helpers and the program's version text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "common/Common.Exceptions.h"
#include "common/Common.Remoting.h"

namespace qs {

// A record with a numeric identity; 0 means not yet stored (the database assigns the ID).
class TIdentifiedItem : public TRemotable {
 public:
  QS_REMOTABLE(TIdentifiedItem)
  uint32_t ID = 0;
};

// A named administered record.
class TManagedItem : public TIdentifiedItem {
 public:
  QS_REMOTABLE(TManagedItem)
  std::string Name;
};

// A receive/send pair; InValue is the inbound (receive) direction. Published as AsString:
// "512" when both are equal, else "512:128".
class TIOValuePair : public TRemotable {
 public:
  QS_REMOTABLE(TIOValuePair)
  TIOValuePair() = default;
  TIOValuePair(int32_t in, int32_t out) : InValue(in), OutValue(out) {}

  int32_t InValue = 0;
  int32_t OutValue = 0;

  virtual std::string GetAsString() const;
  // Raises EConvertError for a part that is not an integer, then ESoftException
  // "Value(s) must be greater than zero" when either value is below 1 (values stay assigned).
  virtual void SetAsString(const std::string& text);

  bool Equals(const TRemotable& other) const;
  bool IsAsymmetric() const { return InValue != OutValue; }
  bool IsZero() const { return InValue == 0 && OutValue == 0; }
};

// Volumes in megabytes.
class TVolumeThreshold : public TIOValuePair {
 public:
  QS_REMOTABLE(TVolumeThreshold)
  using TIOValuePair::TIOValuePair;
};

// The threshold values times 1,048,576.
int64_t ThresholdInBytes(const TVolumeThreshold& t);
int64_t ThresholdOutBytes(const TVolumeThreshold& t);

// A list of IDs in insertion order. Contains bisects a sorted copy that is rebuilt on demand
// after any change, so queries never reorder the list itself.
class TIdentifierList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  uint32_t operator[](int index) const;
  void Add(uint32_t ID);
  // Removes the first occurrence; true when one was found.
  bool Remove(uint32_t ID);
  void Clear();
  bool Contains(uint32_t ID) const;

  std::vector<uint32_t>::const_iterator begin() const { return FItems.begin(); }
  std::vector<uint32_t>::const_iterator end() const { return FItems.end(); }

 private:
  std::vector<uint32_t> FItems;
  mutable std::vector<uint32_t> FSorted;
  mutable bool FIsSorted = false;
};

// A list of IDs published as AsString, the comma list of the IDs in list order ("3,7,12").
class TRemotableIdentifierList : public TRemotable {
 public:
  QS_REMOTABLE(TRemotableIdentifierList)

  std::string GetAsString() const;
  // Clears the list, then appends each comma-separated part as an integer; a bad part raises
  // EConvertError and leaves the IDs before it in the list.
  void SetAsString(const std::string& text);

  int Count() const { return FList.Count(); }
  uint32_t operator[](int index) const { return FList[index]; }
  bool Contains(uint32_t ID) const { return FList.Contains(ID); }
  void Add(uint32_t ID) { FList.Add(ID); }
  bool Remove(uint32_t ID) { return FList.Remove(ID); }
  void Clear() { FList.Clear(); }
  const TIdentifierList& List() const { return FList; }

  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }

 private:
  TIdentifierList FList;
};

// Comma-delimited text lists as stored in the database and the XML.
class TDelimiter {
 public:
  // Trims each element and joins with "," (no space). An element holding a comma or a double
  // quote is enclosed in double quotes, inner quotes doubled; a single empty element gives "".
  static std::string JoinText(std::span<const std::string> Items);
  static std::string JoinNumbers(std::span<const int32_t> Items);
  // Splits at commas outside double quotes, unquotes and trims each part; "" gives no parts.
  static std::vector<std::string> SplitText(const std::string& Text);
  // Every "," becomes ", ".
  static std::string DisplayText(const std::string& Text);
};

// "1 rule", "2 entries", "0 boxes".
std::string CountText(const std::string& Word, int64_t Count);
// English plural: "es" after s, x, z, ch, sh; consonant + y becomes "ies"; else "s".
std::string Plural(const std::string& Word);

// Sum with wrap-around; average by unsigned integer division (0 for none); maximum (0 for none).
uint64_t SumOf(std::span<const uint64_t> Values);
uint64_t AverageOf(std::span<const uint64_t> Values);
uint64_t MaxOf(std::span<const uint64_t> Values);

// A gzip stream that cannot be packed or unpacked (corrupt, truncated, out of memory).
class EZLibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gzip format (zlib window bits 31), maximum compression. Target is replaced by the result.
// GzipUnpack reads the first gzip member; corrupt or truncated data raises EZLibError.
void GzipPack(std::span<const uint8_t> Source, std::vector<uint8_t>& Target);
void GzipUnpack(std::span<const uint8_t> Source, std::vector<uint8_t>& Target);
void GzipPack(const std::string& Source, std::string& Target);
void GzipUnpack(const std::string& Source, std::string& Target);
// Inflates the first gzip member of Source, handing the output to Sink in pieces of at most
// 64 KiB. Returns false as soon as the output would pass Limit bytes or Sink returns false
// (nothing beyond Limit is handed on); corrupt or truncated data raises EZLibError.
bool GzipUnpackBounded(std::string_view Source, uint64_t Limit,
                       const std::function<bool(const char* Data, size_t Size)>& Sink);
// The same into Target, which then holds at most Limit bytes.
bool GzipUnpackBounded(std::string_view Source, uint64_t Limit, std::string& Target);

// A well-distributed 32-bit hash of raw bytes (FNV-1a with a murmur finaliser), used as the
// in-memory key of address-bearing items. Never stored or sent.
uint32_t AddressHash(const void* Data, size_t Size);

// "%d.%d.%d" of the build's major, minor and release numbers, with " build %d" when the build
// number is not 0 (3.2.1 build 57).
std::string GetVersionText();

}  // namespace qs
