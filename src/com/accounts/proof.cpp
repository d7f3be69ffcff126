#include "com/accounts/proof.h"

#include <algorithm>

namespace zelvoh::com {

void to_json(OJson& j, const ProofSystem& v) {
  j = OJson::object();
  j["GoOS"] = v.GoOS;
  j["Kernel"] = v.Kernel;
  j["Core"] = v.Core;
  j["Platform"] = v.Platform;
  j["OS"] = v.OS;
  j["Hostname"] = v.Hostname;
  j["CPUs"] = v.CPUs;
}

void from_json(const OJson& j, ProofSystem& v) {
  if (!ExpectObject(j, "ProofSystem")) return;
  ReadKey(j, "GoOS", v.GoOS);
  ReadKey(j, "Kernel", v.Kernel);
  ReadKey(j, "Core", v.Core);
  ReadKey(j, "Platform", v.Platform);
  ReadKey(j, "OS", v.OS);
  ReadKey(j, "Hostname", v.Hostname);
  ReadKey(j, "CPUs", v.CPUs);
}

void to_json(OJson& j, const FilesInfos& v) {
  j = OJson::object();
  j["path"] = v.Path;
  j["numberOfFiles"] = v.NumberOfFiles;
  j["expectedNumber"] = v.ExpectedNumber;
  j["synchronizationPercentage"] = v.SynchronizationPercentage;
  j["mediasSynchronizationPercentage"] = v.MediasSynchronizationPercentage;
  j["sizeInBytes"] = v.SizeInBytes;
  j["sizeInGB"] = v.SizeInGB;
}

void from_json(const OJson& j, FilesInfos& v) {
  if (!ExpectObject(j, "FilesInfos")) return;
  ReadKey(j, "path", v.Path);
  ReadKey(j, "numberOfFiles", v.NumberOfFiles);
  ReadKey(j, "expectedNumber", v.ExpectedNumber);
  ReadKey(j, "synchronizationPercentage", v.SynchronizationPercentage);
  ReadKey(j, "mediasSynchronizationPercentage", v.MediasSynchronizationPercentage);
  ReadKey(j, "sizeInBytes", v.SizeInBytes);
  ReadKey(j, "sizeInGB", v.SizeInGB);
}

void to_json(OJson& j, const DiskState& v) {
  j = OJson::object();
  j["host"] = v.Host;
  j["name"] = v.Name;
  j["all"] = v.All;
  j["used"] = v.Used;
  j["free"] = v.Free;
  j["freePercentage"] = v.FreePercentage;
}

void from_json(const OJson& j, DiskState& v) {
  if (!ExpectObject(j, "DiskState")) return;
  ReadKey(j, "host", v.Host);
  ReadKey(j, "name", v.Name);
  ReadKey(j, "all", v.All);
  ReadKey(j, "used", v.Used);
  ReadKey(j, "free", v.Free);
  ReadKey(j, "freePercentage", v.FreePercentage);
}

void to_json(OJson& j, const HTTPSTrace& v) {
  j = OJson::object();
  j["url"] = v.Url;
  j["dnsLookup"] = v.DnsLookup;
  j["tcpConnection"] = v.TcpConnection;
  j["tlsHandshake"] = v.TlsHandshake;
  j["serverProcessing"] = v.ServerProcessing;
  j["contentTransfer"] = v.ContentTransfer;
  j["nameLookup"] = v.NameLookup;
  j["connect"] = v.Connect;
  j["preTransfer"] = v.PreTransfer;
  j["startTransfer"] = v.StartTransfer;
  j["total"] = v.Total;
}

void from_json(const OJson& j, HTTPSTrace& v) {
  if (!ExpectObject(j, "HTTPSTrace")) return;
  ReadKey(j, "url", v.Url);
  ReadKey(j, "dnsLookup", v.DnsLookup);
  ReadKey(j, "tcpConnection", v.TcpConnection);
  ReadKey(j, "tlsHandshake", v.TlsHandshake);
  ReadKey(j, "serverProcessing", v.ServerProcessing);
  ReadKey(j, "contentTransfer", v.ContentTransfer);
  ReadKey(j, "nameLookup", v.NameLookup);
  ReadKey(j, "connect", v.Connect);
  ReadKey(j, "preTransfer", v.PreTransfer);
  ReadKey(j, "startTransfer", v.StartTransfer);
  ReadKey(j, "total", v.Total);
}

void to_json(OJson& j, const Proof& v) {
  j = OJson::object();
  j["gid"] = v.Gid;
  j["did"] = v.Did;
  j["mid"] = v.Mid;
  j["appLocale"] = v.AppLocale;
  j["category"] = v.Category;
  j["token"] = v.Token;
  j["ip"] = v.Ip;
  j["helperVersion"] = v.HelperVersion;
  j["proxyHost"] = v.ProxyHost;
  j["stocksProxyHost"] = v.StocksProxyHost;
  j["date"] = v.Date;
  j["screenWidth"] = v.ScreenWidth;
  j["screenHeight"] = v.ScreenHeight;
  j["system"] = v.System;
  j["repository"] = v.Repository;
  j["disk"] = v.Disk;
  j["mainProxyTrace"] = v.MainProxyTrace;
  j["stocksProxyTrace"] = v.StocksProxyTrace;
  if (v.ArchBits != 0) j["ArchBits"] = v.ArchBits;
  j["errors"] = v.Errors;
  if (!v.MacAddresses.empty()) j["macAddresses"] = v.MacAddresses;
  if (!v.Flavour.empty()) j["flavour"] = v.Flavour;
}

void from_json(const OJson& j, Proof& v) {
  if (!ExpectObject(j, "Proof")) return;
  ReadKey(j, "gid", v.Gid);
  ReadKey(j, "did", v.Did);
  ReadKey(j, "mid", v.Mid);
  ReadKey(j, "appLocale", v.AppLocale);
  ReadKey(j, "category", v.Category);
  ReadKey(j, "token", v.Token);
  ReadKey(j, "ip", v.Ip);
  ReadKey(j, "helperVersion", v.HelperVersion);
  ReadKey(j, "proxyHost", v.ProxyHost);
  ReadKey(j, "stocksProxyHost", v.StocksProxyHost);
  ReadKey(j, "date", v.Date);
  ReadKey(j, "screenWidth", v.ScreenWidth);
  ReadKey(j, "screenHeight", v.ScreenHeight);
  ReadKey(j, "system", v.System);
  ReadKey(j, "repository", v.Repository);
  ReadKey(j, "disk", v.Disk);
  ReadKey(j, "mainProxyTrace", v.MainProxyTrace);
  ReadKey(j, "stocksProxyTrace", v.StocksProxyTrace);
  ReadKey(j, "ArchBits", v.ArchBits);
  ReadKey(j, "errors", v.Errors);
  ReadKey(j, "macAddresses", v.MacAddresses);
  ReadKey(j, "flavour", v.Flavour);
}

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

bool Proof::IsVoid() const {
  const Proof& v = VoidProof();
  return Token == v.Token && Gid == v.Gid && Mid == v.Mid && Did == v.Did;
}

bool ProofsLess(const Proof& a, const Proof& b) { return a.Date > b.Date; }

void SortProofs(Proofs& proofs) { std::sort(proofs.begin(), proofs.end(), ProofsLess); }

const std::vector<std::string>& ProofsCommonCategories() {
  static const std::vector<std::string> categories{"collect", "daily", "demand", "disk", "kill", "start", "support"};
  return categories;
}

}  // namespace zelvoh::com
