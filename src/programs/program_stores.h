#pragma once
// The runtime's two stores: parsed programs by id, shared by every group and ensemble
// that plays them (parsed once, never copied), and one running instance per ensemble,
// made only when the ensemble's actors match those the program declares.
#include <map>
#include <atomic>
#include <memory>
#include <shared_mutex>

#include "com/accounts/ensemble.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "programs/program.h"

namespace zelvoh::programs {

using ProgramRef = std::shared_ptr<Program>;
using EnsembleRef = std::shared_ptr<const com::Ensemble>;

class ProgramsStorage {
 public:
  int Count() const;
  // Replaces any program of the same id.
  void StoreProgram(ProgramRef program);
  Result<ProgramRef> GetProgram(const com::Pid& pid) const;
  void RemoveProgram(const com::Pid& pid);
  // The programs that declare the list by its path (its Access).
  com::PidS ListIsReferencedBy(const com::List& list) const;

  // The runtime's list refresh takes it (after the instances store's).
  std::shared_mutex& Mutex() const { return mu; }
  // Every program declaring the list by its path gets a copy of it. The caller holds
  // Mutex() for writing.
  void unsafeReplaceList(const com::List& list);

 private:
  mutable std::shared_mutex mu;
  std::map<com::Pid, ProgramRef> programs;
};

struct Instance {
  com::Gid gridGid;  // the group whose program the ensemble plays now
  ProgramRef program;
  EnsembleRef Ensemble;  // as it was when the instance was made

  const com::Gid& GridGid() const { return gridGid; }
  // The ensemble record as it is now: a hello may replace it (clock offset) while
  // others read it.
  EnsembleRef CurrentEnsemble() const { return std::atomic_load(&Ensemble); }
  void ReplaceEnsemble(EnsembleRef ensemble) { std::atomic_store(&Ensemble, std::move(ensemble)); }
};

using InstanceRef = std::shared_ptr<Instance>;

// An instance when the ensemble's actor table matches the program's actors; else the
// count error, or one line per mismatching entry. Not stored.
Result<InstanceRef> NewInstance(ProgramRef program, EnsembleRef ensemble, const com::Gid& gridGid);

class InstancesStorage {
 public:
  int Count() const;
  // A new instance for the ensemble; refused when it has one already.
  Result<InstanceRef> CreateInstance(ProgramRef program, EnsembleRef ensemble, const com::Gid& gridGid);
  // The ensemble's instance, made and stored under the same lock when it has none, so
  // that two first hellos of one ensemble both get the one instance.
  Result<InstanceRef> GetOrCreateInstance(ProgramRef program, EnsembleRef ensemble, const com::Gid& gridGid);
  Result<InstanceRef> GetInstance(const com::Eid& eid) const;
  void DeactivateInstance(const com::Eid& eid);

  std::shared_mutex& Mutex() const { return mu; }

 private:
  // The caller holds mu for writing.
  Result<InstanceRef> unsafeCreate(ProgramRef program, EnsembleRef ensemble, const com::Gid& gridGid);

  mutable std::shared_mutex mu;
  std::map<com::Eid, InstanceRef> instances;
};

// The process-wide stores of the runtime.
ProgramsStorage& SharedProgramsStorage();
InstancesStorage& SharedInstancesStorage();

}  // namespace zelvoh::programs
