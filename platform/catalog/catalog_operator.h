#pragma once
// The catalog as the agent process (Catalog_Operator) and the servants
// (RESTful_Catalog_Operator) reach it. Both work on the one catalog database of this host
// (catalog_db.h); the views and their chain rules are in catalog_views.h.
//
// An operator opens the database on first use and is used by one thread at a time; any
// number of operators, in any processes, may work at once.
#include "platform/catalog/backup_set.h"
#include "platform/catalog/catalog_db.h"
#include "platform/json/json_spirit_value.h"

#include <string>

class Catalog_Operator {
public:
  // timeout_seconds bounds each wait for the database (-1: 30 seconds); retries is kept for
  // callers that pass it (-1).
  Catalog_Operator(int timeout_seconds, int retries);
  virtual ~Catalog_Operator();
  Catalog_Operator(const Catalog_Operator&) = delete;
  Catalog_Operator& operator=(const Catalog_Operator&) = delete;

  // Answers a view of a view set as a JSON array of records (see catalog_views.h).
  bool get_view(const std::string& view_set, const std::string& view,
                const json_spirit::Object& query, json_spirit::Value& out);
  // Stores the set in one transaction; replace: a set of the same uuid is replaced.
  bool commit(const Backup_Set& set, bool replace);

  const std::string& error_text() const { return error_; }

protected:
  bool open_();

  int timeout_seconds_;
  catalog::Catalog_DB db_;
  std::string error_;
};

class RESTful_Catalog_Operator : public Catalog_Operator {
public:
  // The backup server's address and access key name the catalog a servant reports to; here
  // that is the catalog of this host. retry_seconds bounds each wait for the database.
  RESTful_Catalog_Operator(const std::string& host, unsigned short port, bool ssl,
                           const std::string& access_key, int timeout, std::size_t retry_seconds);
  ~RESTful_Catalog_Operator() override;

  const std::string& host() const { return host_; }
  unsigned short port() const { return port_; }
  bool ssl() const { return ssl_; }

private:
  std::string host_;
  unsigned short port_;
  bool ssl_;
  std::string access_key_;
};
