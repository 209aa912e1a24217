#include "publish/ListBody.h"

#include "http/JsonText.h"

std::string buildListBody(std::int64_t version, const std::vector<InsurerRow> &rows)
{
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const InsurerRow &row : rows)
        data.push_back(nlohmann::ordered_json{{"name", row.name},
                                              {"phone", row.phone},
                                              {"logo", row.logo},
                                              {"treatment", row.treatment}});
    const nlohmann::ordered_json body = {{"result", {{"data_version", version}, {"data", data}}}};
    return jsonText(body);
}
