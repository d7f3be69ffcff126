/*
 * Finds actors and channels of a parsed program by id, answering null for an unknown id.
 */
#include "programs/program.h"

namespace zelvoh::programs {

ActorRef Program::actorWith(const com::Aid& id) const {
  auto found = actors.find(id);
  return found == actors.end() ? nullptr : found->second;
}

// The pointer leads into the map itself, so it lasts only while the program keeps that entry.
const Channel* Program::channelWith(const com::Cid& id) const {
  auto found = channels.find(id);
  return found == channels.end() ? nullptr : &found->second;
}

}  // namespace zelvoh::programs
