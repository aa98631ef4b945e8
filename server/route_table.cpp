#include "server/route_table.hpp"

#include "core/config/app_config.hpp"
#include "core/live/live.hpp"
#include "core/uipack/uipack.hpp"
#include "server/body_limits.hpp"
#include "server/http/static_files.hpp"
#include "server/middleware/access_key.hpp"
#include "server/middleware/change_tracking.hpp"
#include "server/middleware/cors.hpp"
#include "server/routes/access.hpp"
#include "server/routes/account.hpp"
#include "server/routes/backups.hpp"
#include "server/routes/agent_work.hpp"
#include "server/routes/agents.hpp"
#include "server/routes/approvals.hpp"
#include "server/routes/automations.hpp"
#include "server/routes/changes.hpp"
#include "server/routes/chat_files.hpp"
#include "server/routes/chat_skill.hpp"
#include "server/routes/defaults.hpp"
#include "server/routes/downloads.hpp"
#include "server/routes/folders.hpp"
#include "server/routes/housekeeping.hpp"
#include "server/routes/library.hpp"
#include "server/routes/load_file.hpp"
#include "server/routes/local.hpp"
#include "server/routes/mail_accounts.hpp"
#include "server/routes/mcp_server.hpp"
#include "server/routes/media.hpp"
#include "server/routes/media_catalog.hpp"
#include "server/routes/models.hpp"
#include "server/routes/node.hpp"
#include "server/routes/office.hpp"
#include "server/routes/ollama.hpp"
#include "server/routes/people.hpp"
#include "server/routes/phone.hpp"
#include "server/routes/providers.hpp"
#include "server/routes/runners.hpp"
#include "server/routes/serve.hpp"
#include "server/routes/sessions.hpp"
#include "server/routes/shared.hpp"
#include "server/routes/speech.hpp"
#include "server/routes/sync.hpp"
#include "server/routes/this_computer.hpp"
#include "server/routes/tool_servers.hpp"
#include "server/routes/training.hpp"
#include "server/routes/updates.hpp"
#include "server/routes/via.hpp"
#include "server/state/sync_nudge.hpp"

#include <array>

namespace qlm::api {

namespace {

using server::Method;

// clang-format off
constexpr std::array ROUTES = {
    RouteEntry {Method::Get,    "/api/account",                       get_account},
    RouteEntry {Method::Get,    "/api/auth/check",                    get_auth_check},
    RouteEntry {Method::Get,    "/api/changes",                       get_changes},
    RouteEntry {Method::Get,    "/api/sessions",                      get_sessions},
    RouteEntry {Method::Post,   "/api/sessions",                      post_sessions},
    RouteEntry {Method::Get,    "/api/sessions/:id",                  get_sessions_one},
    RouteEntry {Method::Delete, "/api/sessions/:id",                  delete_sessions},
    RouteEntry {Method::Post,   "/api/sessions/:id/send",             post_sessions_send},
    RouteEntry {Method::Get,    "/api/sessions/:id/messages",         get_sessions_messages},
    RouteEntry {Method::Get,    "/api/sessions/:id/live",             get_sessions_live},
    RouteEntry {Method::Post,   "/api/sessions/:id/title",            post_sessions_title},
    RouteEntry {Method::Post,   "/api/sessions/:id/model",            post_sessions_model},
    RouteEntry {Method::Post,   "/api/sessions/:id/move",             post_sessions_move},
    RouteEntry {Method::Get,    "/api/sessions/:id/context",          get_sessions_context},
    RouteEntry {Method::Post,   "/api/sessions/:id/compact",          post_sessions_compact},
    RouteEntry {Method::Get,    "/api/sessions/:id/interview",        get_sessions_interview},
    RouteEntry {Method::Post,   "/api/sessions/:id/interview",        post_sessions_interview},
    RouteEntry {Method::Get,    "/api/sessions/:id/ratings",          get_sessions_ratings},
    RouteEntry {Method::Get,    "/api/sessions/:id/participants",     get_sessions_participants},
    RouteEntry {Method::Post,   "/api/sessions/:id/participants",     post_sessions_participants},
    RouteEntry {Method::Get,    "/api/sessions/:id/files-on",         get_sessions_files_on},
    RouteEntry {Method::Post,   "/api/sessions/:id/files-on",         post_sessions_files_on},
    RouteEntry {Method::Get,    "/api/agents",                        get_agents},
    RouteEntry {Method::Post,   "/api/agents",                        post_agents},
    RouteEntry {Method::Get,    "/api/agents/:slug",                  get_agents_one},
    RouteEntry {Method::Put,    "/api/agents/:slug",                  put_agents},
    RouteEntry {Method::Get,    "/api/agents/:slug/avatar",           get_agents_avatar},
    RouteEntry {Method::Post,   "/api/agents/:slug/avatar",           post_agents_avatar},
    RouteEntry {Method::Get,    "/api/agents/:slug/prompt",           get_agents_prompt},
    RouteEntry {Method::Post,   "/api/agents/:slug/prompt",           post_agents_prompt},
    RouteEntry {Method::Get,    "/api/agents/:slug/memory",           get_agents_memory},
    RouteEntry {Method::Post,   "/api/agents/:slug/memory",           post_agents_memory},
    RouteEntry {Method::Post,   "/api/approvals/:id",                 post_approvals},
    RouteEntry {Method::Get,    "/api/defaults",                      get_defaults},
    RouteEntry {Method::Post,   "/api/defaults",                      post_defaults},
    RouteEntry {Method::Post,   "/api/log",                           post_log},
    RouteEntry {Method::Delete, "/api/me/avatar",                     delete_me_avatar},
    RouteEntry {Method::Get,    "/api/models",                        get_models},
    RouteEntry {Method::Get,    "/api/models/elsewhere",              get_models_elsewhere},
    RouteEntry {Method::Get,    "/api/node",                          get_node},
    RouteEntry {Method::Post,   "/api/providers",                     post_providers},
    RouteEntry {Method::Post,   "/api/providers/test",                post_providers_test},
    RouteEntry {Method::Delete, "/api/providers/:id",                 delete_providers},
    RouteEntry {Method::Post,   "/api/providers/:id/test",            post_providers_one_test},
    RouteEntry {Method::Post,   "/api/reload",                        post_reload},
    RouteEntry {Method::Get,    "/api/secrets",                       get_secrets},
    RouteEntry {Method::Get,    "/api/selftest",                      get_selftest},
    RouteEntry {Method::Any,    "/api/via/:node/*rest",               any_via},
    RouteEntry {Method::Post,   "/mcp",                               mcp_server::handle_post, mcp_server::admit_post},
    RouteEntry {Method::Get,    "/api/serve/v1/models",               get_serve_v1_models},
    RouteEntry {Method::Post,   "/api/serve/v1/chat/completions",     post_serve_v1_chat_completions},
    // Chat files, folders, skills, projects, the bin, tool servers and automations.
    RouteEntry {Method::Post,   "/api/sessions/:id/skill",            post_sessions_skill},
    RouteEntry {Method::Get,    "/api/sessions/:id/files",            get_sessions_files},
    RouteEntry {Method::Post,   "/api/sessions/:id/files",            post_sessions_files},
    RouteEntry {Method::Get,    "/api/sessions/:id/files/:name",      get_sessions_files_one},
    RouteEntry {Method::Get,    "/api/folders",                       get_folders},
    RouteEntry {Method::Post,   "/api/folders",                       post_folders},
    RouteEntry {Method::Get,    "/api/fs/dirs",                       get_fs_dirs},
    RouteEntry {Method::Get,    "/api/fs/file",                       get_fs_file},
    RouteEntry {Method::Get,    "/api/content",                       get_content},
    RouteEntry {Method::Get,    "/api/agents/:slug/delete-plan",      get_agents_delete_plan},
    RouteEntry {Method::Post,   "/api/agents/:slug/delete",           post_agents_delete},
    RouteEntry {Method::Post,   "/api/agents/import-team/scan",       post_agents_import_team_scan},
    RouteEntry {Method::Post,   "/api/agents/import-team/skipped",    post_agents_import_team_skipped},
    RouteEntry {Method::Post,   "/api/agents/import-team/starter",    post_agents_import_team_starter},
    RouteEntry {Method::Post,   "/api/agents/import-team",            post_agents_import_team},
    RouteEntry {Method::Get,    "/api/agents/:slug/projects",         get_agents_projects},
    RouteEntry {Method::Post,   "/api/agents/:slug/projects",         post_agents_projects},
    RouteEntry {Method::Get,    "/api/agents/:slug/projects/:proj",   get_agents_projects_one},
    RouteEntry {Method::Put,    "/api/agents/:slug/projects/:proj",   put_agents_projects},
    RouteEntry {Method::Get,    "/api/agents/:slug/projects/:proj/instructions", get_agents_projects_instructions},
    RouteEntry {Method::Post,   "/api/agents/:slug/projects/:proj/instructions", post_agents_projects_instructions},
    RouteEntry {Method::Post,   "/api/agents/:slug/projects/:proj/delete", post_agents_projects_delete},
    RouteEntry {Method::Get,    "/api/skills",                        get_skills},
    RouteEntry {Method::Post,   "/api/skills",                        post_skills},
    RouteEntry {Method::Post,   "/api/skills/import",                 post_skills_import},
    RouteEntry {Method::Get,    "/api/skills/:name",                  get_skills_one},
    RouteEntry {Method::Delete, "/api/skills/:name",                  delete_skills},
    RouteEntry {Method::Get,    "/api/team-memory",                   get_team_memory},
    RouteEntry {Method::Post,   "/api/team-memory",                   post_team_memory},
    RouteEntry {Method::Get,    "/api/trash",                         get_trash},
    RouteEntry {Method::Post,   "/api/trash/:id/purge",               post_trash_purge},
    RouteEntry {Method::Post,   "/api/trash/:id/restore",             post_trash_restore},
    RouteEntry {Method::Get,    "/api/mcp",                           get_mcp},
    RouteEntry {Method::Post,   "/api/mcp",                           post_mcp},
    RouteEntry {Method::Delete, "/api/mcp/:id",                       delete_mcp},
    RouteEntry {Method::Get,    "/api/mcp/:id/tools",                 get_mcp_tools},
    RouteEntry {Method::Get,    "/api/tools/groups",                  get_tools_groups},
    RouteEntry {Method::Get,    "/api/triggers",                      get_triggers},
    RouteEntry {Method::Post,   "/api/triggers",                      post_triggers},
    RouteEntry {Method::Delete, "/api/triggers/:id",                  delete_triggers},
    RouteEntry {Method::Post,   "/api/triggers/:id/fire",             post_triggers_fire},
    RouteEntry {Method::Post,   "/api/hooks/:id",                     post_hooks, admit_hooks},
    // This computer's models, the downloads, the runners and the Ollama models.
    RouteEntry {Method::Get,    "/api/local",                         get_local},
    RouteEntry {Method::Post,   "/api/local/unload",                  post_local_unload},
    RouteEntry {Method::Post,   "/api/local/runtime/install",         post_local_runtime_install},
    RouteEntry {Method::Post,   "/api/runtime/install",               post_runtime_install},
    RouteEntry {Method::Post,   "/api/local/models/get",              post_local_models_get},
    RouteEntry {Method::Post,   "/api/local/models/get-url",          post_local_models_get_url},
    RouteEntry {Method::Post,   "/api/local/models/see-images",       post_local_models_see_images},
    RouteEntry {Method::Get,    "/api/runtime",                       get_runtime},
    RouteEntry {Method::Post,   "/api/local/models/meta",             post_local_models_meta},
    RouteEntry {Method::Post,   "/api/local/models/delete",           post_local_models_delete},
    RouteEntry {Method::Post,   "/api/local/models/discard",          post_local_models_discard},
    RouteEntry {Method::Post,   "/api/local/models/import",           post_local_models_import},
    RouteEntry {Method::Post,   "/api/local/variants",                post_local_variants},
    RouteEntry {Method::Delete, "/api/local/variants/:name",          delete_local_variants},
    RouteEntry {Method::Get,    "/api/sync/status",                   get_sync_status},
    RouteEntry {Method::Post,   "/api/sync/now",                      post_sync_now},
    RouteEntry {Method::Post,   "/api/sync/pair",                     post_sync_pair},
    RouteEntry {Method::Post,   "/api/sync/join",                     post_sync_join},
    RouteEntry {Method::Post,   "/api/sync/config",                   post_sync_config},
    RouteEntry {Method::Put,    "/api/sync/peers/:id",                put_sync_peers},
    RouteEntry {Method::Delete, "/api/sync/peers/:id",                delete_sync_peers},
    RouteEntry {Method::Get,    "/api/sync/log",                      get_sync_log},
    RouteEntry {Method::Post,   "/api/sync/peer/manifest",            post_sync_peer_manifest, admit_sync_peer_manifest},
    RouteEntry {Method::Post,   "/api/sync/peer/pull",                post_sync_peer_pull, admit_sync_peer_pull},
    RouteEntry {Method::Post,   "/api/sync/peer/push",                post_sync_peer_push, admit_sync_peer_push},
    RouteEntry {Method::Get,    "/api/local/search",                  get_local_search},
    RouteEntry {Method::Get,    "/api/local/cards",                   get_local_cards},
    RouteEntry {Method::Get,    "/api/local/hub-files",               get_local_hub_files},
    RouteEntry {Method::Get,    "/api/downloads",                     get_downloads},
    RouteEntry {Method::Post,   "/api/downloads/pause",               post_downloads_pause},
    RouteEntry {Method::Post,   "/api/load-file",                     post_load_file},
    RouteEntry {Method::Post,   "/api/models/find-gguf",              post_models_find_gguf},
    RouteEntry {Method::Get,    "/api/media/catalog",                 get_media_catalog},
    RouteEntry {Method::Get,    "/api/media/config",                  get_media_config},
    RouteEntry {Method::Post,   "/api/media/config",                  post_media_config},
    RouteEntry {Method::Post,   "/api/media/test",                    post_media_test},
    RouteEntry {Method::Post,   "/api/media/cloud",                   post_media_cloud},
    RouteEntry {Method::Delete, "/api/media/cloud",                   delete_media_cloud},
    RouteEntry {Method::Post,   "/api/media/cloud/test",              post_media_cloud_test},
    RouteEntry {Method::Post,   "/api/media/custom",                  post_media_custom},
    RouteEntry {Method::Delete, "/api/media/custom",                  delete_media_custom},
    RouteEntry {Method::Post,   "/api/media/local/inspect",           post_media_local_inspect},
    RouteEntry {Method::Post,   "/api/media/local",                   post_media_local},
    RouteEntry {Method::Post,   "/api/media/remove",                  post_media_remove},
    RouteEntry {Method::Get,    "/api/media/search",                  get_media_search},
    RouteEntry {Method::Get,    "/api/media/engine/status",           get_media_engine_status},
    RouteEntry {Method::Post,   "/api/media/engine/download",         post_media_engine_download},
    RouteEntry {Method::Post,   "/api/media/make",                    post_media_make},
    RouteEntry {Method::Post,   "/api/media/try",                     post_media_try},
    RouteEntry {Method::Get,    "/api/speech/config",                 get_speech_config},
    RouteEntry {Method::Post,   "/api/speech/config",                 post_speech_config},
    RouteEntry {Method::Get,    "/api/speech/voices",                 get_speech_voices},
    RouteEntry {Method::Post,   "/api/speech/speak",                  post_speech_speak},
    RouteEntry {Method::Post,   "/api/speech/transcribe",             post_speech_transcribe},
    RouteEntry {Method::Get,    "/api/runners/presets",               get_runners_presets},
    RouteEntry {Method::Get,    "/api/runners",                       get_runners},
    RouteEntry {Method::Post,   "/api/runners",                       post_runners},
    RouteEntry {Method::Get,    "/api/runners/:id/log",               get_runners_log},
    RouteEntry {Method::Post,   "/api/runners/:id/stop",              post_runners_stop},
    RouteEntry {Method::Post,   "/api/runners/:id/start",             post_runners_start},
    RouteEntry {Method::Delete, "/api/runners/:id",                   delete_runners},
    RouteEntry {Method::Get,    "/api/training",                      get_training},
    RouteEntry {Method::Post,   "/api/training/check",                post_training_check},
    RouteEntry {Method::Post,   "/api/training/start",                post_training_start},
    RouteEntry {Method::Post,   "/api/training/stop",                 post_training_stop},
    RouteEntry {Method::Delete, "/api/training/jobs/:name",           delete_training_jobs},
    RouteEntry {Method::Post,   "/api/training/dataset",              post_training_dataset},
    RouteEntry {Method::Post,   "/api/training/dataset/import",       post_training_dataset_import},
    RouteEntry {Method::Post,   "/api/training/dataset/merge",        post_training_dataset_merge},
    RouteEntry {Method::Delete, "/api/training/dataset/:name",        delete_training_dataset},
    RouteEntry {Method::Post,   "/api/models/pull",                   post_models_pull},
    RouteEntry {Method::Post,   "/api/models/show",                   post_models_show},
    RouteEntry {Method::Post,   "/api/models/delete",                 post_models_delete},
    RouteEntry {Method::Post,   "/api/models/derive",                 post_models_derive},
    RouteEntry {Method::Post,   "/api/models/import",                 post_models_import},
    // The account routes.
    RouteEntry {Method::Get,    "/api/account/me",                    get_account_me},
    RouteEntry {Method::Get,    "/api/account/nodes",                 get_account_nodes},
    RouteEntry {Method::Get,    "/api/account/devices",               get_account_devices},
    RouteEntry {Method::Get,    "/api/account/invites",               get_account_invites},
    RouteEntry {Method::Post,   "/api/account/invites",               post_account_invites},
    RouteEntry {Method::Get,    "/api/account/signup-mode",           get_account_signup_mode},
    RouteEntry {Method::Get,    "/api/account/totp",                  get_account_totp},
    RouteEntry {Method::Get,    "/api/account/export",                get_account_export},
    RouteEntry {Method::Get,    "/api/account/approval",              get_account_approval},
    RouteEntry {Method::Post,   "/api/account/approval/email",        post_account_approval_email},
    RouteEntry {Method::Post,   "/api/account/approval/code",         post_account_approval_code},
    RouteEntry {Method::Post,   "/api/account/approval/decide",       post_account_approval_decide},
    RouteEntry {Method::Post,   "/api/account/approval/target",       post_account_approval_target},
    RouteEntry {Method::Post,   "/api/account/approve-setting",       post_account_approve_setting},
    RouteEntry {Method::Post,   "/api/account/signup-code",           post_account_signup_code},
    RouteEntry {Method::Post,   "/api/account/reset-request",         post_account_reset_request},
    RouteEntry {Method::Post,   "/api/account/reset",                 post_account_reset},
    RouteEntry {Method::Post,   "/api/account/totp/begin",            post_account_totp_begin},
    RouteEntry {Method::Post,   "/api/account/totp/confirm",          post_account_totp_confirm},
    RouteEntry {Method::Post,   "/api/account/totp/disable",          post_account_totp_disable},
    RouteEntry {Method::Post,   "/api/account/local",                 post_account_local},
    RouteEntry {Method::Post,   "/api/account/unlock",                post_account_unlock},
    RouteEntry {Method::Post,   "/api/account/delete",                post_account_delete},
    RouteEntry {Method::Post,   "/api/account/update",                post_account_update},
    RouteEntry {Method::Post,   "/api/account/devices/rename",        post_account_devices_rename},
    RouteEntry {Method::Post,   "/api/account/devices/signout",       post_account_devices_signout},
    RouteEntry {Method::Post,   "/api/account/nodes/forget",          post_account_nodes_forget},
    RouteEntry {Method::Post,   "/api/account/nodes/use-models",      post_account_nodes_use_models},
    RouteEntry {Method::Post,   "/api/account/report",                post_account_report},
    RouteEntry {Method::Post,   "/api/account/feedback",              post_account_feedback},
    RouteEntry {Method::Post,   "/api/account/support",               post_account_support},
    RouteEntry {Method::Get,    "/api/account/events",                get_account_events},
    // Backups with the account and in a folder.
    RouteEntry {Method::Get,    "/api/account/backup",                get_account_backup},
    RouteEntry {Method::Post,   "/api/account/backup",                post_account_backup},
    RouteEntry {Method::Delete, "/api/account/backup",                delete_account_backup},
    RouteEntry {Method::Post,   "/api/account/backup/restore",        post_account_backup_restore},
    RouteEntry {Method::Get,    "/api/account/backup/local",          get_account_backup_local},
    RouteEntry {Method::Post,   "/api/account/backup/local",          post_account_backup_local},
    RouteEntry {Method::Post,   "/api/account/backup/local/now",      post_account_backup_local_now},
    RouteEntry {Method::Post,   "/api/account/backup/local/restore",  post_account_backup_local_restore},
    // People of other accounts.
    RouteEntry {Method::Get,    "/api/people",                        get_people},
    RouteEntry {Method::Post,   "/api/people/invite",                 post_people_invite},
    RouteEntry {Method::Post,   "/api/people/answer",                 post_people_answer},
    RouteEntry {Method::Post,   "/api/people/remove",                 post_people_remove},
    RouteEntry {Method::Post,   "/api/people/handle",                 post_people_handle},
    RouteEntry {Method::Get,    "/api/people/verify",                 get_people_verify},
    RouteEntry {Method::Post,   "/api/people/verify",                 post_people_verify},
    // Chats shared with people of other accounts.
    RouteEntry {Method::Get,    "/api/shared",                        get_shared},
    RouteEntry {Method::Get,    "/api/shared/messages",               get_shared_messages},
    RouteEntry {Method::Post,   "/api/shared/delete",                 post_shared_delete},
    RouteEntry {Method::Post,   "/api/shared/from-session",           post_shared_from_session},
    RouteEntry {Method::Post,   "/api/shared/add",                    post_shared_add},
    RouteEntry {Method::Post,   "/api/shared/remove",                 post_shared_remove},
    RouteEntry {Method::Post,   "/api/shared/send",                   post_shared_send},
    RouteEntry {Method::Get,    "/api/shared/held",                   get_shared_held},
    RouteEntry {Method::Post,   "/api/shared/release",                post_shared_release},
    RouteEntry {Method::Post,   "/api/shared/full-send",              post_shared_full_send},
    // Mail accounts, calendars and the Google sign-in of both.
    RouteEntry {Method::Get,    "/api/email",                         get_email},
    RouteEntry {Method::Post,   "/api/email",                         post_email},
    RouteEntry {Method::Post,   "/api/email/test-settings",           post_email_test_settings},
    RouteEntry {Method::Delete, "/api/email/:id",                     delete_email},
    RouteEntry {Method::Post,   "/api/email/:id/test",                post_email_test},
    RouteEntry {Method::Get,    "/api/calendars",                     get_calendars},
    RouteEntry {Method::Post,   "/api/calendars",                     post_calendars},
    RouteEntry {Method::Delete, "/api/calendars/:id",                 delete_calendars},
    RouteEntry {Method::Post,   "/api/calendars/:id/test",            post_calendars_test},
    RouteEntry {Method::Post,   "/api/calendars/:id/google-start",    post_calendars_google_start},
    RouteEntry {Method::Get,    "/api/oauth/google/config",           get_oauth_google_config},
    RouteEntry {Method::Post,   "/api/oauth/google/config",           post_oauth_google_config},
    RouteEntry {Method::Post,   "/api/oauth/google/start",            post_oauth_google_start},
    RouteEntry {Method::Get,    "/api/oauth/google/callback",         get_oauth_google_callback},
    // The phone line and the carrier's webhook.
    RouteEntry {Method::Get,    "/api/phone/config",                  get_phone_config},
    RouteEntry {Method::Post,   "/api/phone/config",                  post_phone_config},
    RouteEntry {Method::Get,    "/api/phone/status",                  get_phone_status},
    RouteEntry {Method::Post,   "/api/phone/call",                    post_phone_call},
    RouteEntry {Method::Post,   "/api/phone/sms",                     post_phone_sms},
    RouteEntry {Method::Post,   "/api/phone/events",                  post_phone_events, admit_phone_events},
    // The RO Zezozo line.
    RouteEntry {Method::Get,    "/api/office",                        get_office},
    RouteEntry {Method::Post,   "/api/office",                        post_office},
    RouteEntry {Method::Get,    "/api/office/access",                 get_office_access},
    RouteEntry {Method::Post,   "/api/office/notify",                 post_office_notify},
    // Interface packs, the update check, keys and settings, this computer and its storage.
    RouteEntry {Method::Get,    "/api/ui-pack",                       get_ui_pack},
    RouteEntry {Method::Post,   "/api/ui-pack",                       post_ui_pack},
    RouteEntry {Method::Get,    "/api/update/check",                  get_update_check},
    RouteEntry {Method::Get,    "/api/auth/keys",                     get_auth_keys},
    RouteEntry {Method::Post,   "/api/auth/keys",                     post_auth_keys},
    RouteEntry {Method::Delete, "/api/auth/keys/:label",              delete_auth_keys},
    RouteEntry {Method::Post,   "/api/secrets",                       post_secrets},
    RouteEntry {Method::Post,   "/api/config/server",                 post_config_server},
    RouteEntry {Method::Post,   "/api/config/default-model",          post_config_default_model},
    RouteEntry {Method::Post,   "/api/open-url",                      post_open_url},
    RouteEntry {Method::Get,    "/api/me/avatar",                     get_me_avatar},
    RouteEntry {Method::Post,   "/api/me/avatar",                     post_me_avatar},
    RouteEntry {Method::Get,    "/api/storage",                       get_storage},
    RouteEntry {Method::Post,   "/api/storage/clear",                 post_storage_clear},
};

// The routes that may switch the account folder.
constexpr std::array HOLDER_ROUTES = {
    HolderRouteEntry {Method::Post, "/api/account/signup",            post_account_signup},
    HolderRouteEntry {Method::Post, "/api/account/login",             post_account_login},
    HolderRouteEntry {Method::Post, "/api/account/login-code",        post_account_login_code},
    HolderRouteEntry {Method::Post, "/api/account/logout",            post_account_logout},
    HolderRouteEntry {Method::Post, "/api/account/logout-all",        post_account_logout_all},
};
// clang-format on

} // namespace

std::span<RouteEntry const> route_entries()
{
    return ROUTES;
}

std::span<HolderRouteEntry const> holder_route_entries()
{
    return HOLDER_ROUTES;
}

server::http::Response static_files(engine::Engine const& engine, server::http::Request const& request)
{
    WebSources sources {.data_root = engine.paths.data_root, .pack_file = uipack::pack_file};
    return static_files(sources, request);
}

Result<std::shared_ptr<server::Router const>> build_router(SharedHolder holder)
{
    auto router = std::make_shared<server::Router>();
    for (auto const& route : ROUTES) {
        server::HeadCheck head_check;
        if (route.head_check != nullptr) {
            head_check = [holder, check = route.head_check](server::http::Request const& head) {
                return check(current_state(*holder), head);
            };
        }
        QLM_TRY(router->add(
            route.method, route.pattern,
            [holder, handler = route.handler](
                server::http::Request& request) { return handler(current_state(*holder), request); },
            server::body_limit_for(route.method, route.pattern), std::move(head_check)));
    }
    for (auto const& route : HOLDER_ROUTES) {
        QLM_TRY(router->add(
            route.method, route.pattern,
            [holder, handler = route.handler](
                server::http::Request& request) { return handler(*holder, current_state(*holder), request); },
            server::body_limit_for(route.method, route.pattern)));
    }
    // Any caller may ask for the web files, which need no body: one sent with them is not read.
    router->set_fallback(
        [holder](server::http::Request& request) { return static_files(*current_state(*holder), request); },
        0);

    router->add_layer<server::middleware::ChangeTracking>(
        live::bump_changes, [holder]() -> std::function<void()> {
            return [engine = current_state(*holder)] { server::nudge_sync(engine); };
        });
    router->add_layer<server::middleware::AccessKey>([holder] {
        auto const engine = current_state(*holder);
        return server::middleware::AccessSettings {
            .server = config::server_config(*engine->config.read()),
            .port = engine::port(*engine),
            .account_dir = engine->paths.account_dir,
        };
    });
    router->add_layer<server::middleware::Cors>();
    return std::shared_ptr<server::Router const>(std::move(router));
}

} // namespace qlm::api
