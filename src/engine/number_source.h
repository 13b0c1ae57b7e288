// Where a job's numbers come from: the one interface between the scheduler and a number list.
// The local list in the document is one source; a fleet's shared campaign is another. The
// scheduler asks for the next number of a free slot (a source may hand it out only when the
// phone arms the prompt for the call), asks leave before the dial command goes out, and reports
// numbers given back and calls settled; it never knows which source it has.
#pragma once

#include <cstdint>

namespace callforge {

struct Engine;

enum class DialPermit : uint8_t {
  Go,       // the number is this slot's: dial it
  Wait,     // not known yet: ask again on the slot's next step
  Refused,  // not this slot's (any more): give it back without dialling
  Settled,  // settled by the source without a dial (a number not to be called): the slot is free
};

class NumberSource {
 public:
  virtual ~NumberSource() = default;
  // Runs first on every scheduler tick: answers to earlier requests come in here.
  virtual void Tick(Engine&) {}
  // The free slot's next number. True: the slot's OutRow is a row of the outbound table that
  // holds it, or the source hands it out at PromptArming and the slot goes on towards the dial
  // meanwhile. False: none now (none left, or not yet known; the scheduler asks again later).
  virtual bool Next(Engine& engine, unsigned slot) = 0;
  // The slot is about to arm the prompt for its call: a source that hands out numbers as late
  // as it can asks for the slot's number now.
  virtual void PromptArming(Engine&, unsigned) {}
  // The slot's dial command goes out on its next step, once Dialling says Go: a source that
  // must write the dial first may ask for it now.
  virtual void DialComing(Engine&, unsigned) {}
  // Asked right before the slot's dial command is sent (again on each later step while Wait).
  // A slot that holds no number by then is refused.
  virtual DialPermit Dialling(Engine& engine, unsigned slot) = 0;
  // The slot's number was not dialled (a stop, a refused dial, a call ringing in first): it
  // goes back for another phone. The slot no longer points at it.
  virtual void GiveBack(Engine& engine, unsigned slot) = 0;
  // The slot's outbound call settled: its row holds the final record.
  virtual void Settled(Engine& engine, unsigned slot) = 0;
  // Every number of the job is settled.
  virtual bool AllSettled(Engine& engine) = 0;
  // This station sends the manager's notice when the job is done.
  virtual bool SendsNotice(Engine&) { return true; }
  // The last numbers settled while the job was stopping, and this station still owes the notice:
  // it is sent once the phones are idle, and the job is then done.
  virtual bool NoticeOwed(Engine&) { return false; }
  // The manager's notice went out (or was tried: the job is done).
  virtual void NoticeSent(Engine&) {}
  // The operator started or stopped the job.
  virtual void Started(Engine&) {}
  virtual void Stopped(Engine&) {}
};

// The list loaded into the document: rows handed out in order, rows given back first.
class LocalList : public NumberSource {
 public:
  bool Next(Engine& engine, unsigned slot) override;
  // A number on the do-not-call list is settled as such, never dialled.
  DialPermit Dialling(Engine& engine, unsigned slot) override;
  void GiveBack(Engine& engine, unsigned slot) override;
  // Counts the attempt; a rule of its outcome may make the number due again later.
  void Settled(Engine& engine, unsigned slot) override;
  // Numbers waiting for a retry are not settled.
  bool AllSettled(Engine& engine) override;
};

}  // namespace callforge
