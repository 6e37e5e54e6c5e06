#pragma once
// The two names VRM gives every object: its URN ("urn:sites:<site>:<kind>:<id>...") and its REST
// path, called URI ("/service/sites/<site>/<kind>/<id>..."), and the site identifier in either.
#include <string>

namespace fusioncompute {

// Converts a URN to its URI. Only a URN that starts with "urn:sites:" and whose segments are
// non-empty runs of letters, digits, '_', '.' and '-' (never "..") converts: anything else leaves
// `uri` empty and returns false, so that no outside text becomes a request path unchecked.
bool urn_to_uri(const std::string& urn, std::string& uri);

// The reverse of urn_to_uri, under the same rules for a URI that starts with "/service/sites/".
bool uri_to_urn(const std::string& uri, std::string& urn);

// The word after "/service/sites/" (resp. "urn:sites:") anywhere in the text; false, with
// `site_id` untouched, when there is none.
bool get_site_from_uri(const std::string& uri, std::string& site_id);
bool get_site_from_urn(const std::string& urn, std::string& site_id);

} // namespace fusioncompute
