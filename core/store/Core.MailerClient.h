#pragma once
// The mail a core sends and the SMTP client that sends it.
//
// TCoreEmailMessage is one message as queued: body lines, subject and the recipients text (one
// or more addresses separated by commas). ComposeMailMessage turns it into an Internet message:
// Date, From, To, Subject (UTF-8 in encoded words when it is not plain ASCII), Message-ID, MIME
// version, "text/plain; charset=utf-8" in quoted-printable, lines ending in CRLF.
//
// ICoreMailerClient is the seam between the mailer and the network; TCoreMailerClient is the
// libcurl implementation (OpenSSL):
//   ServName      host[:port], port 25 without a colon
//   ConnType      ctRegular: no TLS; ctStartTLS: STARTTLS, required (a server that does not
//                 offer it fails the send before any password is sent); ctTLS: implicit TLS
//   certificates  the chain is checked against the system's trust store, or against CAFile
//                 when one is given, and the certificate must name the server's host
//   AuthType      atNone: no login; atAuth: AUTH LOGIN with AuthUser and AuthPass; atSASL:
//                 DIGEST-MD5, CRAM-MD5, PLAIN or LOGIN, whichever the server offers, chosen in
//                 libcurl's order of preference (the one listed first wins)
// Errors raise ESMTPError "<libcurl's text>" or, when the server's last reply was an error,
// "<libcurl's text> (server reply: <code> <text>)". The SMTP dialogue is watched for the reply
// codes only; the commands sent (which carry the login) are never kept.
//
// Thread safety: a client is used by one thread at a time.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Common.Exceptions.h"
#include "common/Common.Settings.h"

namespace qs {

class TCoreEmailMessage {
 public:
  std::vector<std::string> Body;  // lines without their line breaks
  std::string Subject;
  std::string Recipients;  // comma text of addresses
  int Attempts = 0;        // failed sends the server answered (the mailer's count)

  // Body split at CRLF, LF or CR; a final line break adds no empty line.
  void SetBodyText(const std::string& Text);
  std::string BodyText() const;  // lines joined by "\n"
};

// The valid addresses of a recipients text (split at commas outside double quotes, trimmed);
// Rejected receives those that cannot be sent to (empty parts are skipped silently). An address
// must not hold blanks, control characters, '<' or '>'.
std::vector<std::string> MailRecipients(const std::string& Text, std::vector<std::string>* Rejected = nullptr);

// The message as sent: headers and quoted-printable body, CRLF line ends. Date is the time of
// the Date header; MessageIDSeed makes the Message-ID unique (random when 0).
std::string ComposeMailMessage(const TCoreEmailMessage& Message, const TEmailSettings& Settings, time_t Date,
                               uint64_t MessageIDSeed = 0);

// An SMTP failure. ReplyCode is the server's last reply code (0 when it sent none);
// MessageStage is true when the session stood and this message was refused or cut off (MAIL,
// RCPT, DATA or the data itself), false for failures of the connection, TLS, greeting or
// login, which say nothing about the message.
class ESMTPError : public ESoftException {
 public:
  ESMTPError(const std::string& Message, int ReplyCode, bool MessageStage)
      : ESoftException(Message), FReplyCode(ReplyCode), FMessageStage(MessageStage) {}
  int ReplyCode() const noexcept { return FReplyCode; }
  bool MessageStage() const noexcept { return FMessageStage; }
  // The server refused this message for good (a 5xx reply to it).
  bool Permanent() const noexcept { return FMessageStage && FReplyCode >= 500 && FReplyCode < 600; }

 private:
  int FReplyCode;
  bool FMessageStage;
};

class ICoreMailerClient {
 public:
  virtual ~ICoreMailerClient() = default;
  // The settings of the following sends; a connection made with others is dropped.
  virtual void Configure(const TEmailSettings& Settings) = 0;
  // Connects unless a connection stands, then sends Message to each of its valid recipients.
  // Raises ESMTPError; the connection is then dropped.
  virtual void Send(const TCoreEmailMessage& Message) = 0;
  // Ends the session (QUIT) if one stands. Never raises.
  virtual void Disconnect() noexcept = 0;
};

struct TCoreMailerClientOptions {
  std::string CAFile{};  // empty: the system's trust store
  long ConnectTimeoutSeconds = 30;
  long ResponseTimeoutSeconds = 60;  // for each reply of the server
  // Polled while a send runs; answering true cuts the send off (the mailer's stop).
  std::function<bool()> Abort{};
};

// Makes the clients of a mailer and of test messages (tests give their own).
using TCoreMailerClientFactory = std::function<std::unique_ptr<ICoreMailerClient>(const TCoreMailerClientOptions&)>;

class TCoreMailerClient : public ICoreMailerClient {
 public:
  explicit TCoreMailerClient(TCoreMailerClientOptions Options);
  ~TCoreMailerClient() override;
  TCoreMailerClient(const TCoreMailerClient&) = delete;
  TCoreMailerClient& operator=(const TCoreMailerClient&) = delete;

  void Configure(const TEmailSettings& Settings) override;
  void Send(const TCoreEmailMessage& Message) override;
  void Disconnect() noexcept override;

  static std::unique_ptr<ICoreMailerClient> Create(const TCoreMailerClientOptions& Options);

 private:
  struct TSession;
  TCoreMailerClientOptions FOptions;
  TEmailSettings FSettings;
  std::unique_ptr<TSession> FSession;  // the libcurl handle that keeps the connection
};

}  // namespace qs
