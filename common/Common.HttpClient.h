#pragma once
// The client side of the command protocol, short of the socket: building a request document
// from named values, the address of a command port, the encoding of request and answer
// bodies, and the reading of an answer. The console's command client and qsctl share it; each
// brings its own HTTP connection (basic authentication as kCommandUser, keep-alive).
//
// One exchange:
//   TCMDWriter w(requestDoc);   WriteCommandRequest(w, XmlGetStreams, {"id"}, {5});
//   host = ParseCommandHost(text);
//   POST EncodeCommandBody(requestDoc, host.Local) to http://host.Address/, with
//     Content-Encoding: gzip and Accept-Encoding: gzip unless host.Local;
//   CheckCommandStatus(status);
//   answerDoc = DecodeCommandAnswer(body, contentEncoding);
//   TCMDReader r(answerDoc);    ReadCommandAnswer(r);   // then read the payload from the root

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/Common.Remoting.h"
#include "common/Common.Streaming.h"

namespace qs {

inline constexpr uint16_t kDefaultCommandPort = 8701;
inline constexpr const char* kCommandUser = "admin";
inline constexpr const char* kLoginFailed = "Login failed: incorrect password";

// A failed exchange below the command level: an HTTP status other than 200 (StatusCode), or no
// answer at all (StatusCode 0: refused connection, time-out).
class ECommandHttpError : public std::runtime_error {
 public:
  explicit ECommandHttpError(const std::string& Message, int StatusCode = 0)
      : std::runtime_error(Message), StatusCode(StatusCode) {}
  int StatusCode;
};

// XML elements, as text, that go under an element of the value's name. qsctl passes records
// this way; the console passes the record objects themselves.
struct TXMLFragment {
  std::string Text;
};

// One named value of a request, written as its type says: an integer by WriteInteger, a
// Boolean by WriteBoolean, a double by WriteFloat (or WriteDate when the name begins with
// "@"), a 64-bit integer by WriteInt64, a string by WriteText, a record as an element holding
// its properties, a list saved under the name, a fragment parsed into an element.
using TCommandValue =
    std::variant<int32_t, bool, double, int64_t, std::string, std::reference_wrapper<const TRemotable>,
                 std::reference_wrapper<const IXMLSaveLoad>, TXMLFragment>;

// Resets Writer (its stream is emptied), writes the pairs in order under the root, sets the
// command and finishes the document; the request's status is value 0 with an empty message.
// Names and Values of different lengths, or an "@" name whose value is not a double, raise
// std::invalid_argument; a fragment that is not well-formed XML raises EStreamError.
void WriteCommandRequest(TCMDWriter& Writer, TXMLCommand Command,
                         const std::vector<std::string>& Names,
                         const std::vector<TCommandValue>& Values);

struct TCommandHost {
  std::string Address;  // what follows "http://": "[fe80::1]:8701", "server:9000"
  std::string Name;     // the host to connect to, without brackets: "fe80::1"
  uint16_t Port = kDefaultCommandPort;
  bool Local = false;  // the name is "localhost" (any letter case): nothing is compressed
};

// The host as the user typed it: a name, an IPv4 address or an IPv6 address (bare or in
// brackets), optionally followed by ":" and a port; without a port, 8701.
TCommandHost ParseCommandHost(const std::string& Host);

// The body to post for a finished request document: unchanged for a local host, else gzip.
std::string EncodeCommandBody(const std::string& Document, bool Local);
// An answer's body, unpacked when its Content-Encoding is gzip (any letter case).
std::string DecodeCommandAnswer(const std::string& Body, const std::string& ContentEncoding);
// Raises ECommandHttpError for any status but 200; for 403 its message is kLoginFailed.
void CheckCommandStatus(int Status);
// Starts Reader on the answer document (EStreamError when it cannot be read); an answer whose
// status value is 0 raises ESoftException with the answer's message.
void ReadCommandAnswer(TCMDReader& Reader);

}  // namespace qs
