/*
 * Keeps programs by id and instances by ensemble id in two maps, each behind its own lock: lookups
 * share it, changes take it alone. A program and an ensemble are joined through NewInstance, and
 * the result enters the instances map only when the two agree on the actors. Callers receive
 * shared pointers, so removing or replacing an entry leaves alive what they already hold. Methods
 * whose names begin with unsafe take no lock and rely on the caller holding it for writing.
 */
#include "programs/program_stores.h"

#include <mutex>

#include "com/core/log.h"
#include "com/lists/list.h"

namespace zelvoh::programs {

int ProgramsStorage::Count() const {
  std::shared_lock lock(mu);
  return static_cast<int>(programs.size());
}

// program must not be null, since its own Pid is the key.
void ProgramsStorage::StoreProgram(ProgramRef program) {
  std::unique_lock lock(mu);
  const com::Pid pid = program->Pid;
  programs[pid] = std::move(program);
}

Result<ProgramRef> ProgramsStorage::GetProgram(const com::Pid& pid) const {
  std::shared_lock lock(mu);
  auto found = programs.find(pid);
  if (found == programs.end()) return {nullptr, Error("unexisting program with identified by: " + pid)};
  return {found->second, {}};
}

void ProgramsStorage::RemoveProgram(const com::Pid& pid) {
  std::unique_lock lock(mu);
  programs.erase(pid);
}

com::PidS ProgramsStorage::ListIsReferencedBy(const com::List& list) const {
  std::shared_lock lock(mu);
  com::PidS pids;
  for (const auto& [pid, program] : programs)
    if (program->lists.count(list.Access) != 0) pids.push_back(pid);
  return pids;
}

// The mutex is not recursive, so locking here would hang under the caller's write lock. Only an
// entry already stored under the path is replaced, and each program gets its own new list object.
void ProgramsStorage::unsafeReplaceList(const com::List& list) {
  for (auto& [pid, program] : programs) {
    auto found = program->lists.find(list.Access);
    if (found != program->lists.end()) found->second = std::make_shared<const com::List>(list);
  }
}

Result<InstanceRef> NewInstance(ProgramRef program, EnsembleRef ensemble, const com::Gid& gridGid) {
  const size_t declared = program->actors.size();
  const size_t entries = ensemble->DidByActor.size();
  // Equal counts make the one-way check below enough as long as actor ids are distinct: program
  // {a, b} with ensemble {a, c} reports c, and b needs no line of its own.
  if (declared != entries)
    return {nullptr, Errorf("the ensemble and the program should have the same number of actors. Program: {} "
                            "actor(s) Ensemble: {} found",
                            declared, entries)};
  // Every entry is checked before failing, so the report names all mismatches at once; one entry
  // can add both lines.
  std::string report;
  for (const auto& [aid, did] : ensemble->DidByActor) {
    if (!program->actorWith(aid)) report += "\"" + aid + "\" is not required by the program.\n";
    if (!ensemble->DevicesIds.Contains(did)) report += "The device:\"" + did + "\" does not exist!\n";
  }
  if (!report.empty()) return {nullptr, Error(report)};
  return {std::make_shared<Instance>(Instance{gridGid, std::move(program), std::move(ensemble)}), {}};
}

int InstancesStorage::Count() const {
  std::shared_lock lock(mu);
  return static_cast<int>(instances.size());
}

Result<InstanceRef> InstancesStorage::unsafeCreate(ProgramRef program, EnsembleRef ensemble,
                                                   const com::Gid& gridGid) {
  // Copied before the next line moves ensemble away; it is the map key below.
  const com::Eid eid = ensemble->Eid;
  auto [instance, err] = NewInstance(std::move(program), std::move(ensemble), gridGid);
  if (err) return {nullptr, err};
  instances[eid] = instance;
  com::Log("Creating a new Runtime Instance for", eid, "counting", instances.size(), "instance(s)");
  return {instance, {}};
}

Result<InstanceRef> InstancesStorage::CreateInstance(ProgramRef program, EnsembleRef ensemble,
                                                     const com::Gid& gridGid) {
  std::unique_lock lock(mu);
  if (instances.count(ensemble->Eid) != 0)
    return {nullptr, Error("duplicated instantiation attempt of an Instance identified by: " + ensemble->Eid)};
  return unsafeCreate(std::move(program), std::move(ensemble), gridGid);
}

Result<InstanceRef> InstancesStorage::GetOrCreateInstance(ProgramRef program, EnsembleRef ensemble,
                                                          const com::Gid& gridGid) {
  std::unique_lock lock(mu);
  // When an instance is found, the arguments other than the ensemble's Eid go unused.
  if (auto found = instances.find(ensemble->Eid); found != instances.end()) return {found->second, {}};
  return unsafeCreate(std::move(program), std::move(ensemble), gridGid);
}

Result<InstanceRef> InstancesStorage::GetInstance(const com::Eid& eid) const {
  std::shared_lock lock(mu);
  auto found = instances.find(eid);
  if (found == instances.end()) return {nullptr, Error("unexisting instance with identified by: " + eid)};
  return {found->second, {}};
}

void InstancesStorage::DeactivateInstance(const com::Eid& eid) {
  std::unique_lock lock(mu);
  instances.erase(eid);
}

// The static is built once, on the first call, even when several threads arrive together.
ProgramsStorage& SharedProgramsStorage() {
  static ProgramsStorage store;
  return store;
}

InstancesStorage& SharedInstancesStorage() {
  static InstancesStorage store;
  return store;
}

}  // namespace zelvoh::programs
