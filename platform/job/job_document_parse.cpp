/*
 * Runs a job document's text through a parser obtained from a plug-in's creator and takes out the
 * object that parser built. parse_i holds the shared steps, and a `take` callback picks the
 * options or the source from the parser's Job_Document_Product side; the two public functions
 * differ only in that callback.
 */
#include "platform/job/job_document_parse.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

template <class R, class Take>
R parse_i(YAJL_Handler_Creator& creator, const std::string& text, std::string& error, Take take)
{
  // errno is cleared first, so a null handler with errno still 0 is reported as ENOMEM rather than
  // as a stale error.
  errno = 0;
  YAJL_Handler* const handler = creator.create();
  if (handler == nullptr) {
    error = std::string("no parser: ") + std::strerror(errno != 0 ? errno : ENOMEM);
    return R();
  }
  // The guard hands the parser back through creator.destroy on every return below, whether parsing
  // failed or succeeded.
  const auto give_back = [&creator](YAJL_Handler* h) { creator.destroy(h); };
  const std::unique_ptr<YAJL_Handler, decltype(give_back)> guard(handler, give_back);
  if (yajl_parse_document(*handler, text.data(), text.size(), &error) != 0)
    return R();
  // The handler's dynamic type is the plug-in's, so the cross-cast finds the product interface; a
  // parser without it is refused.
  Job_Document_Product* const product = dynamic_cast<Job_Document_Product*>(handler);
  if (product == nullptr) {
    error = "the parser makes no job documents";
    return R();
  }
  R made = take(*product);
  if (!made)
    error = "the parser made no object of this kind";
  return made;
}

} // namespace

Job_Options_var parse_job_options(YAJL_Handler_Creator& creator, const std::string& text,
                                  std::string& error)
{
  return parse_i<Job_Options_var>(creator, text, error,
                                  [](Job_Document_Product& p) { return p.job_options(); });
}

Job_Source_var parse_job_source(YAJL_Handler_Creator& creator, const std::string& text,
                                std::string& error)
{
  return parse_i<Job_Source_var>(creator, text, error,
                                 [](Job_Document_Product& p) { return p.job_source(); });
}
