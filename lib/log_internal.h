// Silencing the log on one thread, for work whose failures are expected and answered by its
// caller (trial frames); other threads log as before.
#ifndef SORVANE_LIB_LOG_INTERNAL_H
#define SORVANE_LIB_LOG_INTERNAL_H

namespace sorvane
{

// While one is alive with on set, the messages of the thread that made it are dropped.
class log_quiet
{
  public:
    explicit log_quiet(bool on);
    ~log_quiet();
    log_quiet(const log_quiet &) = delete;
    log_quiet &operator=(const log_quiet &) = delete;

  private:
    bool on_;
};

} // namespace sorvane

#endif
