#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trakelle {

class TKSDKLogMessage;

// The lines an uploading log client holds: formatted with the wall time and the time since
// the client started, the developer key masked as the console shows it, and bounded by a
// byte budget checked before each line. Not thread-safe: its client's queue owns it.
class TKSDKCollectedLogs {
 public:
  explicit TKSDKCollectedLogs(std::uint64_t budget);

  // The developer key to mask in every line; lines collected before it was known keep
  // what they had.
  void setExceptionalString(const std::string& devKey);

  // Adds the line unless the budget was already reached (the last line in may go past it).
  void add(const TKSDKLogMessage& message);
  // Appends a text as it is, whatever the budget.
  void appendRaw(std::string line);
  // Drops the newest lines until at most `budget` bytes remain; true when any went.
  bool trimToBudget();
  void purge();

  const std::vector<std::string>& lines() const { return lines_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t budget() const { return budget_; }

  // "HH:MM:SS:mmm" since the client started (hours may take more digits).
  std::string timeInfo() const;
  static std::string timeInfo(std::int64_t milliseconds);
  std::string timeInfoAt(double date) const;
  std::string format(const TKSDKLogMessage& message) const;

 private:
  std::uint64_t budget_;
  double startDate_;
  std::vector<std::string> lines_;
  std::uint64_t size_ = 0;
  std::optional<std::string> exceptional_;
  std::optional<std::string> mask_;
};

}  // namespace trakelle
