#pragma once
// A parsed schedule program: its channels, dosages, sequences, actors and lists, with
// the files it was read from. The parser fills it; afterwards it is only read, by the
// hellos of many players at once.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "com/core/ids.h"
#include "com/core/locale.h"
#include "programs/actions.h"
#include "programs/channel.h"
#include "programs/dosages.h"
#include "programs/parser_line.h"

namespace zelvoh::programs {

struct Program {
  com::Pid Pid;
  std::chrono::nanoseconds parsingTime{0};
  std::map<int, std::string> parsingOrder;  // 1 for the main file, then each include
  std::map<std::string, std::string> sources;
  std::map<std::string, parserLines> lines;
  std::map<com::Cid, Channel> channels;
  std::map<std::string, Dosage> dosages;
  std::map<std::string, Sequence> sequences;
  std::map<com::Aid, ActorRef> actors;
  // The lists that loaded, by the relative path written in their declaration.
  std::map<std::string, ListRef> lists;
  // The declared path of each list variable per locale.
  std::map<std::string, std::map<com::Locale, std::string>> localizedLists;
  std::string repositoryPath;

  std::chrono::nanoseconds ParsingTime() const { return parsingTime; }
  ActorRef actorWith(const com::Aid& id) const;
  const Channel* channelWith(const com::Cid& id) const;
};

}  // namespace zelvoh::programs
