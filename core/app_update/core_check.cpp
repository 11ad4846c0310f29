#include "app_update/core_check.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app_update/update_host.h"
#include "app_update/versions.h"
#include "text/utf8.h"

namespace tervin::app_update {

wan::HttpClientSettings core_check_client_settings(const CoreCheckLimits& limits) {
  wan::HttpClientSettings s;
  s.user_agent = "Sorla/" + std::string(kCoreVersion);
  s.total_timeout = limits.total;
  s.connect_timeout = limits.connect;
  return s;
}

asio::awaitable<UpdateCheckResult> run_core_release_check(CoreCheckInputs in, CoreCheckLimits limits) {
  std::string version(text::trim_unicode(in.version));
  if (version.empty()) version = std::string(kCoreVersion);
  const std::string current = normalize_version(version);
  const bool beta = in.channel == UpdateChannel::Beta;
  auto fail = [&](std::string error) { return new_update_check_result(current, in.channel, std::move(error)); };

  auto base = checked_releases_base();
  if (!base) co_return fail("HTTP 客户端初始化失败: " + base.error().display());
  const wan::HttpClient client(core_check_client_settings(limits));

  wan::HttpRequest req;
  req.url = base.value() + (beta ? "releases.json" : "latest.json");
  req.headers = {{"Accept", "application/json"}};
  wan::HttpOutcome outcome = co_await client.send(std::move(req));
  if (auto* err = std::get_if<wan::HttpError>(&outcome)) {
    co_return fail(std::string(beta ? "请求更新列表失败: " : "请求更新接口失败: ") + wan::http_error_text(*err));
  }
  const auto& resp = std::get<wan::HttpResponse>(outcome);
  if (resp.status < 200 || resp.status > 299) co_return fail("更新接口返回 HTTP " + wan::http_status_text(resp.status));

  const std::string parse_prefix = beta ? "解析版本列表失败: " : "解析版本信息失败: ";
  if (resp.body_error) co_return fail(parse_prefix + wan::http_error_text(*resp.body_error));
  ReleasePayload release;
  if (beta) {
    auto list = text::read_json<std::vector<ReleasePayload>>(resp.body);
    if (!list) co_return fail(parse_prefix + "error decoding response body: " + list.error().message());
    auto newest = pick_newest_release(*list, true);
    if (!newest) co_return fail("未获取到有效的测试版发布信息");
    release = std::move(*newest);
  } else {
    auto one = text::read_json<ReleasePayload>(resp.body);
    if (!one) co_return fail(parse_prefix + "error decoding response body: " + one.error().message());
    release = std::move(*one);
  }
  auto selected = select_release(release, in.channel, current, in.platform, in.architecture);
  if (!selected.result) co_return fail(CoreError::wan(selected.failure).display());
  co_return std::move(*selected.result);
}

asio::awaitable<void> check_update_task(CoreCheckInputs in, std::function<void(std::string_view)> deliver,
                                        CoreCheckLimits limits) {
  const UpdateCheckResult result = co_await run_core_release_check(std::move(in), limits);
  std::string json;
  write_update_check_result(result, json);
  deliver(json);
}

}  // namespace tervin::app_update
