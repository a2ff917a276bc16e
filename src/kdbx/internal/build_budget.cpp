#include "kdbx/internal/build_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <pugixml.hpp>

#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_node.h"

namespace kdbx {

namespace {

thread_local BuildBudget* currentBuild = nullptr;

// The XML library's memory: counted against the budget of the read on this
// thread, and refused (the parse then ends as out of memory) past it or once
// the read was cancelled, so that a long parse stops within a page or two.
void* budgetedAllocate(size_t size) {
  if (!budgetAllows(qsizetype(size)) || ReadCancelScope::isCancelled()) return nullptr;
  return std::malloc(size);
}

void budgetedDeallocate(void* p) { std::free(p); }

void installAllocator() {
  // The library's own functions are malloc and free too: memory taken before
  // goes back the same way.
  static std::once_flag once;
  std::call_once(once, [] { pugi::set_memory_management_functions(budgetedAllocate, budgetedDeallocate); });
}

}  // namespace

bool budgetAllows(qsizetype bytes) noexcept {
  BuildBudget* budget = currentBuild;
  if (!budget) return true;
  if (budget->_exceeded || bytes > budget->_total - budget->_spent) {
    budget->_exceeded = true;
    return false;
  }
  budget->_spent += bytes;
  return true;
}

bool isReadingOnThisThread() { return currentBuild != nullptr; }

bool mayLogRepair() {
  BuildBudget* budget = currentBuild;
  return !budget || ++budget->_repairs <= kLoggedRepairs;
}

void countBuilt(qsizetype bytes) {
  thread_local unsigned untilCheck = 1024;
  if (--untilCheck == 0) {
    untilCheck = 1024;
    ReadCancelScope::check();
  }
  BuildBudget::spend(bytes);
}

qsizetype openBuildBudget() {
  qsizetype budget = qsizetype(2) << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) budget = std::min<qsizetype>(budget, qsizetype(uint64_t(pages) * uint64_t(pageSize) / 4u));
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min<qsizetype>(budget, qsizetype(limit.rlim_cur / 4u));
  }
  return budget;
}

BuildBudget::BuildBudget(qsizetype total) : _total(total), _outer(currentBuild) {
  installAllocator();
  currentBuild = this;
}

BuildBudget::~BuildBudget() { currentBuild = _outer; }

void BuildBudget::spend(qsizetype bytes) {
  if (!budgetAllows(bytes)) throw KdbxTooLargeException(currentBuild->_total);
}

void BuildBudget::giveBack(qsizetype bytes) noexcept {
  if (BuildBudget* budget = currentBuild; budget && bytes > 0) budget->_spent -= std::min(bytes, budget->_spent);
}

void BuildBudget::throwIfExceeded() {
  if (currentBuild && currentBuild->_exceeded) throw KdbxTooLargeException(currentBuild->_total);
}

}  // namespace kdbx
