#include "core/cancel.hpp"

#include "core/detail/waiter.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace corvane::core {

struct CancellationToken::Node {
  struct ChildEntry {
    std::weak_ptr<Node> weak;
  };

  std::shared_ptr<Node> parent;  // keeps the ancestors alive
  std::list<ChildEntry>::iterator self_in_parent;
  bool registered = false;

  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards children and waiters
  std::list<ChildEntry> children;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
  std::vector<std::shared_ptr<CancellationToken::Registration::Entry>> callbacks;

  ~Node() {
    if (registered) {
      std::lock_guard lock(parent->mutex);
      parent->children.erase(self_in_parent);
    }
  }
};

struct CancellationToken::Registration::Entry {
  std::function<void()> fn;
};

namespace {

using Node = CancellationToken::Node;

// Cancels the subtree iteratively, never holding two node locks at once:
// a child being destroyed takes its parent's lock, and an expired child is
// simply skipped. Waiters are woken and let go under their node's lock (see
// detail/waiter.hpp); callbacks run after it, as they may take any lock.
void cancel_tree(const std::shared_ptr<Node>& root) {
  std::vector<std::shared_ptr<Node>> work{root};
  while (!work.empty()) {
    auto node = std::move(work.back());
    work.pop_back();
    std::vector<std::shared_ptr<CancellationToken::Registration::Entry>> called;
    bool woke = false;
    {
      std::lock_guard lock(node->mutex);
      if (node->cancelled.load(std::memory_order_relaxed)) continue;
      node->cancelled.store(true, std::memory_order_release);
      for (auto& w : node->waiters) w->wake();
      woke = !node->waiters.empty();
      node->waiters.clear();
      called.swap(node->callbacks);
      for (auto& c : node->children) {
        if (auto child = c.weak.lock()) work.push_back(std::move(child));
      }
    }
    if (woke) detail::pause_after_wake_for_tests();
    for (auto& c : called) c->fn();
  }
}

struct WaiterRegistration {
  std::shared_ptr<Node> node;
  std::shared_ptr<detail::Waiter> waiter;
  ~WaiterRegistration() {
    std::lock_guard lock(node->mutex);
    auto& ws = node->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
  }
};

boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<Node> node) {
  if (node->cancelled.load(std::memory_order_acquire)) co_return;
  auto waiter = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(node->mutex);
    if (node->cancelled.load(std::memory_order_relaxed)) co_return;
    node->waiters.push_back(waiter);
  }
  WaiterRegistration registration{node, waiter};
  co_await waiter->wait();
}

}  // namespace

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<Node>();
  child->parent = node_;
  std::lock_guard lock(node_->mutex);
  if (node_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    node_->children.push_front({child});
    child->self_in_parent = node_->children.begin();
    child->registered = true;
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { cancel_tree(node_); }

bool CancellationToken::is_cancelled() const noexcept { return node_->cancelled.load(std::memory_order_acquire); }

std::size_t CancellationToken::child_count() const noexcept {
  std::lock_guard lock(node_->mutex);
  return node_->children.size();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void CancellationToken::Registration::reset() noexcept {
  if (!node_) return;
  {
    std::lock_guard lock(node_->mutex);
    auto& cs = node_->callbacks;
    cs.erase(std::remove(cs.begin(), cs.end(), entry_), cs.end());
  }
  entry_.reset();
  node_.reset();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  auto entry = std::make_shared<Registration::Entry>(Registration::Entry{std::move(fn)});
  {
    std::lock_guard lock(node_->mutex);
    if (!node_->cancelled.load(std::memory_order_relaxed)) {
      node_->callbacks.push_back(entry);
      Registration r;
      r.node_ = node_;
      r.entry_ = std::move(entry);
      return r;
    }
  }
  entry->fn();
  return {};
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(node_); }

}  // namespace corvane::core
