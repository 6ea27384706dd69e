// nDPI 4.2: the detection module and the translation of the group table into its identifiers.
#include "core/engine/Core.NDPI.h"

#include <ndpi_api.h>

#include <cstring>

#include "common/Common.Exceptions.h"

namespace qs {

static_assert(NDPI_MAX_SUPPORTED_PROTOCOLS <= kNDPIMaxProtocols);
static_assert(NDPI_NUM_BITS >= kNDPIMaxProtocols, "every identifier of the set fits nDPI's bitmask");

// ---- TNDPIModule --------------------------------------------------------------------------

TNDPIProtocolSet NDPICarriers() {
  TNDPIProtocolSet s;
  for (uint16_t id : {NDPI_PROTOCOL_HTTP, NDPI_PROTOCOL_TLS, NDPI_PROTOCOL_QUIC}) s.set(id);
  return s;
}

uint16_t NDPIFallbackProtocol() { return NDPI_PROTOCOL_HTTP; }

TNDPIModule::TNDPIModule(const TNDPIProtocolSet& Protocols) {
  // The Tor exit-node list is a host list of thousands of entries the groups do not need (TOR
  // is found by its handshake as well).
  FModule = ndpi_init_detection_module(ndpi_dont_load_tor_hosts);
  if (FModule == nullptr) RaiseHard("Error initialising the inspection module");
  NDPI_PROTOCOL_BITMASK mask;
  NDPI_BITMASK_RESET(mask);
  for (size_t id = 0; id < Protocols.size(); ++id)
    if (Protocols.test(id)) NDPI_ADD_PROTOCOL_TO_BITMASK(mask, id);
  ndpi_set_protocol_detection_bitmask2(FModule, &mask);
  ndpi_finalize_initialization(FModule);
}

TNDPIModule::~TNDPIModule() { ndpi_exit_detection_module(FModule); }

size_t TNDPIModule::FlowSize() noexcept { return ndpi_detection_get_sizeof_ndpi_flow_struct(); }

void TNDPIModule::ReleaseFlow(void* Flow) noexcept {
  ndpi_free_flow_data(static_cast<ndpi_flow_struct*>(Flow));
  std::memset(Flow, 0, FlowSize());
}

TNDPIProtocol TNDPIModule::Process(void* Flow, const uint8_t* Packet, uint16_t Length, uint64_t TimeMs) noexcept {
  const ndpi_protocol p =
      ndpi_detection_process_packet(FModule, static_cast<ndpi_flow_struct*>(Flow), Packet, Length, TimeMs);
  // Identifiers past the bound are custom protocols, which the core never loads.
  const auto id = [](u_int16_t ID) { return ID < kNDPIMaxProtocols ? static_cast<uint16_t>(ID) : uint16_t{0}; };
  TNDPIProtocol out{id(p.app_protocol), id(p.master_protocol)};
  if (out.App == out.Master) out.Master = 0;
  if (out.App == 0) std::swap(out.App, out.Master);
  return out;
}

TNDPIProtocol TNDPIModule::GiveUp(void* Flow, bool Guess) noexcept {
  u_int8_t guessed = 0;
  const ndpi_protocol p = ndpi_detection_giveup(FModule, static_cast<ndpi_flow_struct*>(Flow), Guess ? 1 : 0, &guessed);
  const auto id = [](u_int16_t ID) { return ID < kNDPIMaxProtocols ? static_cast<uint16_t>(ID) : uint16_t{0}; };
  TNDPIProtocol out{id(p.app_protocol), id(p.master_protocol)};
  if (out.App == out.Master) out.Master = 0;
  if (out.App == 0) std::swap(out.App, out.Master);
  return out;
}

std::string TNDPIModule::ProtocolName(uint16_t ID) const {
  const char* name = ndpi_get_proto_name(FModule, ID);
  return name ? name : "Unknown";
}

std::optional<uint16_t> TNDPIModule::ProtocolByName(const std::string& Name) const {
  const int id = ndpi_get_proto_by_name(FModule, Name.c_str());
  if (id < 0 || id == NDPI_PROTOCOL_UNKNOWN) return std::nullopt;
  return static_cast<uint16_t>(id);
}

std::string TNDPIModule::Describe(TNDPIProtocol Protocol) const {
  if (!Protocol.Known()) return "Unknown";
  if (Protocol.Master == 0) return ProtocolName(Protocol.App);
  return ProtocolName(Protocol.Master) + "." + ProtocolName(Protocol.App);
}

size_t TNDPIModule::ProtocolCount() const noexcept { return ndpi_get_num_supported_protocols(FModule); }

// ---- the translation of the group table ---------------------------------------------------
//
// One entry for every 2.0 name the groups use. Names that 4.2 keeps resolve through its header
// at compile time; the others say what became of them.

namespace {

#define QS_SAME(N) {#N, TNDPIFate::nfSame, {#N, nullptr}, {NDPI_PROTOCOL_##N, 0}, nullptr}
#define QS_RENAMED(N, To, Why) {#N, TNDPIFate::nfRenamed, {#To, nullptr}, {NDPI_PROTOCOL_##To, 0}, Why}
#define QS_SPLIT(N, To1, To2, Why) \
  {#N, TNDPIFate::nfRenamed, {#To1, #To2}, {NDPI_PROTOCOL_##To1, NDPI_PROTOCOL_##To2}, Why}
#define QS_DROPPED(N, Why) {#N, TNDPIFate::nfDropped, {nullptr, nullptr}, {0, 0}, Why}

constexpr TNDPITranslation kTranslations[] = {
    // The protocol put in when no group is selected, so that nDPI always detects one.
    QS_SAME(HTTP),

    QS_SAME(FTP_CONTROL), QS_SAME(MAIL_POP), QS_SAME(MAIL_SMTP), QS_SAME(MAIL_IMAP), QS_SAME(DNS),
    QS_SAME(IPP), QS_SAME(MDNS), QS_SAME(NTP), QS_SAME(NETBIOS), QS_SAME(NFS), QS_SAME(SSDP),
    QS_SAME(BGP), QS_SAME(SNMP), QS_SAME(XDMCP), QS_SAME(SYSLOG), QS_SAME(DHCP), QS_SAME(POSTGRES),
    QS_SAME(MYSQL), QS_SAME(HOTMAIL), QS_SAME(DIRECT_DOWNLOAD_LINK), QS_SAME(MAIL_POPS),
    QS_SAME(APPLEJUICE), QS_SAME(DIRECTCONNECT), QS_SAME(COAP), QS_SAME(VMWARE), QS_SAME(MAIL_SMTPS),
    QS_SAME(UBNTAC2), QS_SAME(KONTIKI), QS_SAME(OPENFT), QS_SAME(FASTTRACK), QS_SAME(GNUTELLA),
    QS_SAME(EDONKEY), QS_SAME(BITTORRENT), QS_SAME(XBOX), QS_SAME(QQ), QS_SAME(RTSP),
    QS_SAME(MAIL_IMAPS), QS_SAME(ICECAST), QS_SAME(PPSTREAM), QS_SAME(ZATTOO), QS_SAME(SHOUTCAST),
    QS_SAME(SOPCAST), QS_SAME(TVUPLAYER), QS_SAME(QQLIVE), QS_SAME(THUNDER), QS_SAME(IRC),
    QS_SAME(AYIYA), QS_SAME(YAHOO), QS_SAME(IP_VRRP), QS_SAME(STEAM), QS_SAME(HALFLIFE2),
    QS_SAME(WORLDOFWARCRAFT), QS_SAME(TELNET), QS_SAME(STUN), QS_SAME(IP_IPSEC), QS_SAME(IP_GRE),
    QS_SAME(IP_ICMP), QS_SAME(IP_IGMP), QS_SAME(IP_EGP), QS_SAME(IP_SCTP), QS_SAME(IP_OSPF),
    QS_SAME(IP_IP_IN_IP), QS_SAME(RTP), QS_SAME(RDP), QS_SAME(VNC), QS_SAME(SSH), QS_SAME(USENET),
    QS_SAME(MGCP), QS_SAME(IAX), QS_SAME(TFTP), QS_SAME(AFP), QS_SAME(STEALTHNET), QS_SAME(AIMINI),
    QS_SAME(SIP), QS_SAME(TRUPHONE), QS_SAME(IP_ICMPV6), QS_SAME(DHCPV6), QS_SAME(ARMAGETRON),
    QS_SAME(CROSSFIRE), QS_SAME(DOFUS), QS_SAME(FIESTA), QS_SAME(FLORENSIA), QS_SAME(GUILDWARS),
    QS_SAME(KERBEROS), QS_SAME(LDAP), QS_SAME(MAPLESTORY), QS_SAME(MSSQL_TDS), QS_SAME(PPTP),
    QS_SAME(WARCRAFT3), QS_SAME(WORLD_OF_KUNG_FU), QS_SAME(SLACK), QS_SAME(FACEBOOK), QS_SAME(TWITTER),
    QS_SAME(DROPBOX), QS_SAME(GMAIL), QS_SAME(GOOGLE_MAPS), QS_SAME(YOUTUBE), QS_SAME(GOOGLE),
    QS_SAME(NETFLOW), QS_SAME(SFLOW), QS_SAME(NETFLIX), QS_SAME(LASTFM), QS_SAME(WHATSAPP),
    QS_SAME(VIBER), QS_SAME(APPLE_ITUNES), QS_SAME(RADIUS), QS_SAME(TEAMVIEWER), QS_SAME(SPOTIFY),
    QS_SAME(H323), QS_SAME(OPENVPN), QS_SAME(CISCOVPN), QS_SAME(TEAMSPEAK), QS_SAME(TOR), QS_SAME(RTCP),
    QS_SAME(RSYNC), QS_SAME(ORACLE), QS_SAME(COLLECTD), QS_SAME(RTMP), QS_SAME(FTP_DATA),
    QS_SAME(WIKIPEDIA), QS_SAME(AMAZON), QS_SAME(EBAY), QS_SAME(CNN), QS_SAME(KAKAOTALK),
    QS_SAME(KAKAOTALK_VOICE), QS_SAME(MPEGTS), QS_SAME(SNAPCHAT), QS_SAME(INSTAGRAM), QS_SAME(STARCRAFT),
    QS_SAME(TEREDO), QS_SAME(CLOUDFLARE), QS_SAME(MS_ONE_DRIVE), QS_SAME(MQTT), QS_SAME(OPENDNS),

    QS_RENAMED(SSL, TLS, "SSL is called TLS"),
    QS_SPLIT(SMB, SMBV1, SMBV23, "SMB is told apart by version: SMBV1, and SMBV23 for versions 2 and 3"),
    QS_SPLIT(SKYPE, SKYPE_TEAMS, SKYPE_CALL, "Skype is split into the service (SKYPE_TEAMS) and its calls"),
    QS_RENAMED(WHATSAPP_VOICE, WHATSAPP_CALL, "WhatsApp voice became WhatsApp calls, video calls included"),
    QS_RENAMED(UNENCRYPTED_JABBER, JABBER, "unencrypted Jabber is Jabber, under the same identifier 67"),
    QS_RENAMED(OFFICE_365, MICROSOFT_365, "Office 365 is Microsoft 365, under the same identifier 219"),

    QS_DROPPED(NDPI_CONTENT_AVI, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_FLASH, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_OGG, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_MPEG, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_QUICKTIME, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_REALMEDIA, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_WINDOWSMEDIA, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_MMS, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(NDPI_CONTENT_WEBM, "media types of HTTP bodies are no protocols: the flow is HTTP"),
    QS_DROPPED(HTTP_DOWNLOAD, "merged into HTTP, which is in no group"),
    QS_DROPPED(MOVE, "the streaming service closed; its dissector was removed"),
    QS_DROPPED(PPLIVE, "its dissector was removed; PPSTREAM remains in the group"),
    QS_DROPPED(TVANTS, "the service closed; its dissector was removed"),
    QS_DROPPED(FILETOPIA, "the network closed; its dissector was removed"),
    QS_DROPPED(SOULSEEK, "its dissector was removed"),
    QS_DROPPED(MSN, "the service closed; its dissector was removed"),
    QS_DROPPED(OSCAR, "the AIM/ICQ protocol's dissector was removed"),
    QS_DROPPED(BATTLEFIELD, "its dissector was removed"),
    QS_DROPPED(QUAKE, "its dissector was removed"),
    QS_DROPPED(PCANYWHERE, "its dissector was removed"),
    QS_DROPPED(UPNP, "merged into SSDP, which is in the group already"),
    QS_DROPPED(EPP, "its dissector was removed"),
    QS_DROPPED(FREE_224, "a free slot in 2.0's numbering, never a protocol"),
};

#undef QS_SAME
#undef QS_RENAMED
#undef QS_SPLIT
#undef QS_DROPPED

}  // namespace

std::span<const TNDPITranslation> NDPITranslations() { return kTranslations; }

const TNDPITranslation* FindNDPITranslation(std::string_view Name) {
  for (const TNDPITranslation& t : kTranslations)
    if (Name == t.Name) return &t;
  return nullptr;
}

}  // namespace qs
