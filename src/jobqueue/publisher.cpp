#include "jobqueue/publisher.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "jobqueue/kept_channel.h"
#include "jobqueue/queue_names.h"

namespace whk {
namespace {

// Declares a queue that jobs are published to with its dead route (quorum queues), or with an
// older plugin's arguments when the queue has those; `channel` may be replaced (see
// DeclareWithDeadRoute). The consumer logs a queue without the route; a publisher need not.
Error DeclareQueue(BrokerConnection& connection, std::unique_ptr<BrokerChannel>& channel,
                   std::string_view name, BrokerQueueType type) {
  Result<RoutedDeclaration> queue = DeclareWithDeadRoute(connection, channel, name, type);
  if (!queue.ok()) return Error::Wrap("Failed to declare queue rabbitmq: ", queue.error());
  return Error();
}

// A call whose bound passed before its job went out: the broker never saw the job.
Error NotSentError() {
  return Error::New(
      "Failed to publish message rabbitmq: the call's time ran out before the job was sent");
}

class PerJobPublisher final : public Publisher {
 public:
  PerJobPublisher(BrokerQueueType type, BrokerDialer dial) : type_(type), dial_(std::move(dial)) {}

  Error PublishTo(std::string_view queue, std::string_view body,
                  Clock::time_point deadline) override {
    // A job sent after the bound could only fail its confirm wait, although it may reach the
    // queue: it is not sent at all.
    if (Clock::now() >= deadline) return NotSentError();
    Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
    if (!dialed.ok()) return Error::Wrap("Failed to dial rabbitmq: ", dialed.error());
    const std::unique_ptr<BrokerConnection> connection = std::move(dialed).value();
    Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
    if (!opened.ok()) {
      CloseConnection(*connection).IgnoreError();
      return Error::Wrap("Failed to open channel rabbitmq: ", opened.error());
    }
    std::unique_ptr<BrokerChannel> channel = std::move(opened).value();
    Error error = DeclareQueue(*connection, channel, queue, type_);
    if (!error) {
      // The job counts as queued only once the broker confirms it: written frames alone can
      // still be lost with the broker.
      error = channel->SelectConfirms();
      if (!error && Clock::now() >= deadline) {
        error = NotSentError();
      } else {
        if (!error) error = channel->Publish("", queue, JobProperties(), body, {false, deadline});
        if (!error) error = channel->WaitForConfirms(deadline);
        error = Error::Wrap("Failed to publish message rabbitmq: ", error);
      }
    }
    // Confirmed or failed: close failures do not matter any more.
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    return error;
  }

 private:
  const BrokerQueueType type_;
  const BrokerDialer dial_;
};

// Calls that arrive while the channel is in use wait together and go out in the next round:
// one caller publishes every waiting job and waits for the confirms of all of them at once, so
// concurrent calls share one confirm wait instead of queueing behind each other's. Every call
// returns only after the broker confirmed its own job, or by its own deadline, whatever the
// other calls and the broker do:
// - A round is run by the waiting call with the latest deadline, and it sends no job whose
//   deadline is later than its own. So its wait for a channel (bounded by its own deadline) and
//   each of its writes (bounded by the written job's deadline) end by its deadline.
// - The round's confirm wait ends at the earliest deadline among its calls, fails the calls
//   whose deadline has come, and goes on for the others.
// - Any other call waits at most until its own deadline and then fails by itself, unless its
//   job is being written (that write ends by the same deadline) or the round's confirm wait,
//   which ends by then, is about to settle it.
// The caller that runs a round leaves it once its own call is settled; the next caller takes
// the wait over from there.
class SharedPublisher final : public Publisher {
 public:
  SharedPublisher(BrokerQueueType type, BrokerDialer dial, std::vector<std::string> ordered_queues)
      : kept_(std::move(dial),
              [type, ordered = std::move(ordered_queues)](BrokerConnection& connection,
                                                          std::unique_ptr<BrokerChannel>& channel) {
                WHK_RETURN_IF_ERROR(DeclareQueue(connection, channel, kJobQueueName, type));
                for (const std::string& queue : ordered) {
                  WHK_RETURN_IF_ERROR(DeclareQueue(connection, channel, queue, type));
                }
                return Error();
              }) {}

  Error PublishTo(std::string_view queue, std::string_view body,
                  Clock::time_point deadline) override {
    if (Clock::now() >= deadline) return NotSentError();
    Call call{queue, body, deadline, 0, 0, false, false, false, false, Error()};
    MutexLock lock(mu_);
    calls_.push_back(&call);
    // However the call ends (an exception included), it leaves the list: it lives on this
    // stack.
    struct Leave {
      SharedPublisher& self;
      Call& call;
      ~Leave() NO_THREAD_SAFETY_ANALYSIS {  // runs before `lock` is released
        if (!call.done) self.Forget(&call);
      }
    } leave{*this, call};
    while (!call.done) {
      if (Clock::now() < call.deadline) {
        if (!channel_busy_ && RunsNextRound(call)) {
          RunRound(call);
        } else {
          settled_.WaitUntil(mu_, call.deadline);
        }
        continue;
      }
      if (call.writing ||
          (call.sent_on != 0 && confirm_wait_end_ && *confirm_wait_end_ <= call.deadline)) {
        // Settled (or let go) by the round's caller within the call's bound.
        settled_.Wait(mu_);
        continue;
      }
      Settle(&call, OutOfTimeError(call));
    }
    return call.result;
  }

 private:
  // One host call's job. Every field after `deadline` is read and written under mu_.
  struct Call {
    std::string_view queue;
    std::string_view body;
    Clock::time_point deadline;
    uint64_t round = 0;     // the round that first took it up
    uint64_t sent_on = 0;   // the serial of the channel it was last taken up for publishing on
    bool to_write = false;  // taken up, its write not yet begun
    bool writing = false;   // being written by the round's caller: the call stays till the end
    bool written = false;   // written on some channel at least once
    bool done = false;
    Error result;
  };

  void Forget(Call* call) REQUIRES(mu_) {
    calls_.erase(std::remove(calls_.begin(), calls_.end(), call), calls_.end());
  }
  void Settle(Call* call, Error result) REQUIRES(mu_) {
    call->result = std::move(result);
    call->done = true;
    Forget(call);
  }
  // Settles every unsettled call that `pick` chooses, with the error `make_result` gives (made
  // once, and only when a call is chosen), and wakes their callers.
  template <typename Pick, typename MakeResult>
  void SettleWhere(Pick pick, MakeResult make_result) REQUIRES(mu_) {
    std::optional<Error> result;
    std::erase_if(calls_, [&](Call* call) {
      if (!pick(*call)) return false;
      if (!result) result = make_result();
      call->result = *result;
      call->done = true;
      return true;
    });
    if (result) settled_.NotifyAll();
  }
  // What a call whose deadline came before its confirm reports: the confirm wait's text once
  // its job was written, else that it was not sent.
  Error OutOfTimeError(const Call& call) const REQUIRES(mu_) {
    if (!call.written) return NotSentError();
    if (no_confirm_) return no_confirm_;
    return Error::New("Failed to publish message rabbitmq: no confirm from the broker");
  }
  // Whether `call` runs the next round: no waiting call has a later deadline.
  bool RunsNextRound(const Call& call) const REQUIRES(mu_) {
    return std::none_of(calls_.begin(), calls_.end(),
                        [&](const Call* other) { return other->deadline > call.deadline; });
  }

  // Uses the channel until `own` is settled: publishes every waiting job, then waits for the
  // confirms. The channel is free again on every way out, an exception included.
  void RunRound(Call& own) REQUIRES(mu_) {
    channel_busy_ = true;
    const uint64_t round = ++rounds_;
    for (Call* call : calls_) {
      if (call->round == 0) call->round = round;
    }
    mu_.Unlock();  // the caller's MutexLock holds it again once FreeChannel is done
    Result<bool> ran = false;
    {
      struct FreeChannel {
        SharedPublisher& self;
        ~FreeChannel() NO_THREAD_SAFETY_ANALYSIS {
          self.mu_.Lock();
          self.channel_busy_ = false;
          self.settled_.NotifyAll();
        }
      } free_channel{*this};
      ran = kept_.RunBy([&](BrokerChannel& channel) { return Round(channel, own); }, own.deadline);
    }
    mu_.AssertHeld();  // taken again by FreeChannel
    if (ran.ok()) {
      // No channel was ready by the call's deadline (one is still being got for later calls).
      if (!*ran && !own.done) Settle(&own, OutOfTimeError(own));
      return;
    }
    // Every job of the round, and every job sent before and not yet settled, shares the
    // failed channel: none of them can be known to be confirmed.
    SettleWhere([&](const Call& call) { return call.round == round || call.sent_on != 0; },
                [&] { return ran.error(); });
  }

  // One use of the kept channel (again on a fresh one when the kept one turns out dead).
  Error Round(BrokerChannel& channel, const Call& own) EXCLUDES(mu_) {
    const uint64_t serial = channel.serial();
    Error no_confirm =
        Error::Wrap("Failed to publish message rabbitmq: ", channel.NoConfirmError());
    {
      MutexLock lock(mu_);
      no_confirm_ = no_confirm;
      const auto now = Clock::now();
      // Out of time and not on this channel: never sent, or sent on a channel that died.
      SettleWhere([&](const Call& call) { return !call.written && now >= call.deadline; },
                  NotSentError);
      SettleWhere([&](const Call& call) { return call.sent_on != serial && now >= call.deadline; },
                  [&] { return no_confirm; });
      // A call with a later deadline waits for the next round, which it runs itself: this
      // round's writes must end by the deadline of the call that runs it.
      for (Call* call : calls_) {
        if (call->sent_on == serial || call->deadline > own.deadline) continue;
        call->sent_on = serial;
        call->to_write = true;
      }
    }
    // Written outside the lock, in arrival order. A call waiting for its write may give up and
    // leave meanwhile, so the next one is looked up under the lock each time; the one being
    // written stays until its write, bounded by its own deadline, ends.
    for (;;) {
      Call* next = nullptr;
      {
        MutexLock lock(mu_);
        const auto found = std::find_if(calls_.begin(), calls_.end(),
                                        [](const Call* call) { return call->to_write; });
        if (found == calls_.end()) break;
        next = *found;
        next->to_write = false;
        next->writing = true;
      }
      Error error;
      {
        struct EndWrite {
          SharedPublisher& self;
          Call& call;
          const Error& error;
          ~EndWrite() {
            MutexLock lock(self.mu_);
            call.writing = false;
            if (!error) call.written = true;
            // Its caller may be waiting for the write to end to give up.
            if (Clock::now() >= call.deadline) self.settled_.NotifyAll();
          }
        } end_write{*this, *next, error};
        error = channel.Publish("", next->queue, JobProperties(), next->body,
                                {/*mandatory=*/true, next->deadline});
      }
      if (error) return Error::Wrap("Failed to publish message rabbitmq: ", error);
    }
    return AwaitConfirms(channel, own);
  }

  // Waits for the confirms of every job sent on `channel`, deadline by deadline, until `own`
  // is settled. A call whose deadline comes first fails alone with the wait's own text.
  Error AwaitConfirms(BrokerChannel& channel, const Call& own) EXCLUDES(mu_) {
    for (;;) {
      std::optional<Clock::time_point> earliest;
      Clock::time_point latest;
      {
        MutexLock lock(mu_);
        if (own.done) return Error();
        for (const Call* call : calls_) {
          if (call->sent_on != channel.serial()) continue;
          if (!earliest) {
            earliest = latest = call->deadline;
            continue;
          }
          earliest = std::min(*earliest, call->deadline);
          latest = std::max(latest, call->deadline);
        }
        if (!earliest) return Error();  // nothing of ours on this channel
        // The calls sent on this channel leave it to this wait to settle them.
        confirm_wait_end_ = *earliest;
      }
      struct EndWait {
        SharedPublisher& self;
        ~EndWait() {
          MutexLock lock(self.mu_);
          self.confirm_wait_end_.reset();
          self.settled_.NotifyAll();
        }
      };
      if (*earliest == latest) {
        // The last deadline: the wait ends as any confirm wait does (a timeout ends the
        // connection, so a stuck broker is dialed afresh next time). A failure goes back to
        // the kept channel, which tries once more on a fresh connection when this one died.
        Error error;
        {
          EndWait end_wait{*this};
          error = channel.WaitForConfirms(latest);
        }
        WHK_RETURN_IF_ERROR(Error::Wrap("Failed to publish message rabbitmq: ", error));
        SettleSentOn(channel.serial(), Error(), std::nullopt);
        return Error();
      }
      Result<bool> confirmed = false;
      {
        EndWait end_wait{*this};
        confirmed = channel.WaitForConfirmsUntil(*earliest);
      }
      if (!confirmed.ok()) {
        return Error::Wrap("Failed to publish message rabbitmq: ", confirmed.error());
      }
      if (*confirmed) {
        SettleSentOn(channel.serial(), Error(), std::nullopt);
        return Error();
      }
      SettleSentOn(channel.serial(),
                   Error::Wrap("Failed to publish message rabbitmq: ", channel.NoConfirmError()),
                   *earliest);
    }
  }

  // Settles the calls sent on channel `serial` (those whose deadline is at most `due`, when
  // given) with `result`.
  void SettleSentOn(uint64_t serial, const Error& result, std::optional<Clock::time_point> due)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    SettleWhere(
        [&](const Call& call) { return call.sent_on == serial && (!due || call.deadline <= *due); },
        [&] { return result; });
  }

  KeptChannel kept_;
  Mutex mu_;
  CondVar settled_;
  std::vector<Call*> calls_ GUARDED_BY(mu_);  // not yet settled, in arrival order
  bool channel_busy_ GUARDED_BY(mu_) = false;
  uint64_t rounds_ GUARDED_BY(mu_) = 0;
  // While the round's caller waits for confirms: when that wait ends at the latest.
  std::optional<Clock::time_point> confirm_wait_end_ GUARDED_BY(mu_);
  // What the current channel's confirm wait reports when its time runs out, for a call whose
  // deadline comes while the round's caller is busy with another call's write.
  Error no_confirm_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Publisher> MakePublisher(const RabbitMQSettings& settings, BrokerDialer dial,
                                         std::vector<std::string> ordered_queues) {
  if (settings.Publisher == PublisherMode::kShared) {
    return std::make_unique<SharedPublisher>(settings.QueueType, std::move(dial),
                                             std::move(ordered_queues));
  }
  return std::make_unique<PerJobPublisher>(settings.QueueType, std::move(dial));
}

}  // namespace whk
