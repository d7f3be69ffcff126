/*
 * Maps proofs and their nested records to JSON keys, supplies the placeholder proof, and orders
 * proofs by date. Writing a Proof reaches the JsonFields of its system, repository and trace
 * members, so a key changed in one of those changes every stored proof that embeds it. VoidProof
 * is also the yardstick of IsVoid, so changing its ids changes which proofs count as void.
 */
#include "com/accounts/proof.h"

#include <algorithm>

namespace zelvoh::com {

void JsonFields(JsonIo& io, ProofSystem& v) {
  io("GoOS", v.GoOS);
  io("Kernel", v.Kernel);
  io("Core", v.Core);
  io("Platform", v.Platform);
  io("OS", v.OS);
  io("Hostname", v.Hostname);
  io("CPUs", v.CPUs);
}

void JsonFields(JsonIo& io, FilesInfos& v) {
  io("path", v.Path);
  io("numberOfFiles", v.NumberOfFiles);
  io("expectedNumber", v.ExpectedNumber);
  io("synchronizationPercentage", v.SynchronizationPercentage);
  io("mediasSynchronizationPercentage", v.MediasSynchronizationPercentage);
  io("sizeInBytes", v.SizeInBytes);
  io("sizeInGB", v.SizeInGB);
}

void JsonFields(JsonIo& io, DiskState& v) {
  io("host", v.Host);
  io("name", v.Name);
  io("all", v.All);
  io("used", v.Used);
  io("free", v.Free);
  io("freePercentage", v.FreePercentage);
}

void JsonFields(JsonIo& io, HTTPSTrace& v) {
  io("url", v.Url);
  io("dnsLookup", v.DnsLookup);
  io("tcpConnection", v.TcpConnection);
  io("tlsHandshake", v.TlsHandshake);
  io("serverProcessing", v.ServerProcessing);
  io("contentTransfer", v.ContentTransfer);
  io("nameLookup", v.NameLookup);
  io("connect", v.Connect);
  io("preTransfer", v.PreTransfer);
  io("startTransfer", v.StartTransfer);
  io("total", v.Total);
}

void JsonFields(JsonIo& io, Proof& v) {
  io("gid", v.Gid);
  io("did", v.Did);
  io("mid", v.Mid);
  io("appLocale", v.AppLocale);
  io("category", v.Category);
  io("token", v.Token);
  io("ip", v.Ip);
  io("helperVersion", v.HelperVersion);
  io("proxyHost", v.ProxyHost);
  io("stocksProxyHost", v.StocksProxyHost);
  io("date", v.Date);
  io("screenWidth", v.ScreenWidth);
  io("screenHeight", v.ScreenHeight);
  io("system", v.System);
  io("repository", v.Repository);
  io("disk", v.Disk);
  io("mainProxyTrace", v.MainProxyTrace);
  io("stocksProxyTrace", v.StocksProxyTrace);
  // The key starts with a capital unlike its neighbours; stored proofs carry it in this spelling.
  io.OmitEmpty("ArchBits", v.ArchBits);
  io("errors", v.Errors);
  io.OmitEmpty("macAddresses", v.MacAddresses);
  io.OmitEmpty("flavour", v.Flavour);
}

// Built once, at the first call, and shared from then on, so the reference stays valid for later
// callers.
const Proof& VoidProof() {
  static const Proof proof = [] {
    Proof p;
    p.Gid = NoGid;
    p.Did = NoDid;
    p.Mid = NoMid;
    p.ArchBits = 64;
    p.MacAddresses = JsonList<std::string>::Empty();
    return p;
  }();
  return proof;
}

// Other fields play no part: a proof with a disk state and errors but these four values is still
// void.
bool Proof::IsVoid() const {
  const Proof& v = VoidProof();
  return Token == v.Token && Gid == v.Gid && Mid == v.Mid && Did == v.Did;
}

// The date text has fixed-width fields from year to second, so comparing text compares time:
// "2024-02-01 00:00:00" comes before "2024-01-31 23:59:59". The comparison must stay strict, as
// std::sort requires; proofs of equal date end up in no particular order.
bool ProofsLess(const Proof& a, const Proof& b) { return a.Date > b.Date; }

void SortProofs(Proofs& proofs) { std::sort(proofs.begin(), proofs.end(), ProofsLess); }

const std::vector<std::string>& ProofsCommonCategories() {
  static const std::vector<std::string> categories{"collect", "daily", "demand", "disk", "kill", "start", "support"};
  return categories;
}

}  // namespace zelvoh::com
