/*
 * Ties the paths of the HTTP API to their handlers and builds the router that serves them. Two
 * constant tables hold the lines; `build_router` wraps each handler so that it asks the shared
 * holder for the current Engine at each request, which lets an account switch take effect without
 * a new router. Handlers of the second table get the holder as well. Paths that no line takes fall
 * back to the web files. The layers are added last, and two of them ask the router itself for the
 * rules of a path. The first line that cannot be added ends the build with its failure.
 */
#include "server/route_table.hpp"

#include "core/config/app_config.hpp"
#include "core/live/live.hpp"
#include "core/sync/sync.hpp"
#include "core/uipack/uipack.hpp"
#include "server/http/static_files.hpp"
#include "server/middleware/access_key.hpp"
#include "server/middleware/change_tracking.hpp"
#include "server/middleware/cors.hpp"
#include "server/routes/access.hpp"
#include "server/routes/account.hpp"
#include "server/routes/agent_work.hpp"
#include "server/routes/agents.hpp"
#include "server/routes/approvals.hpp"
#include "server/routes/automations.hpp"
#include "server/routes/backups.hpp"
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
#include <map>
#include <optional>

namespace qlm::api {

namespace {

using enum server::Method;
using enum server::middleware::Access;
using enum server::middleware::Changes;

// The body limits beside the server's default of 2 MiB. Where a handler refuses long bodies with
// its own text, the route's limit lies above the handler's, so that the caller gets that text and
// not the reader's.
constexpr std::optional<std::size_t> DEFAULT = std::nullopt;
// 32 times 1,048,576 bytes, so 32 MiB, sixteen times the default. Only the line of
// /api/serve/v1/chat/completions uses it; the model list beside it, /api/serve/v1/models, stays at
// the default.
constexpr std::size_t SERVED_CHAT = 33'554'432;
constexpr std::size_t RELAYED = 67'108'864;
// 9 times 1,048,576 bytes, so 9 MiB, four and a half times the default. Only the POST to
// /api/account/support uses it, so a change here touches no other route.
constexpr std::size_t SUPPORT = 9'437'184;
// The handler refuses files over 52,428,800 bytes with "file larger than 50 MB".
constexpr std::size_t CHAT_FILE = 67'108'864;
// The handlers refuse pictures over 5,242,880 bytes with their own texts.
constexpr std::size_t PICTURE = 8'388'608;
// Four phone pictures in base64 and the make's options.
constexpr std::size_t MEDIA_MAKE = 67'108'864;
// A minute of the interface's 16 kHz recording, and more.
constexpr std::size_t RECORDING = 33'554'432;
// A sealed bundle that carries one file of 64 MiB.
constexpr std::size_t SEALED_BUNDLE = sync::SEALED_BUNDLE_LIMIT;
// Opened by any browser coming back from Google, and answered from the query alone: a body sent
// with it is not read.
constexpr std::size_t NO_BODY = 0;

// One line per method of a path: the method, the pattern, the body limit, who may call (Key: a
// caller the access check does not trust needs a key; Open: anyone, the route judging the caller
// itself on the head), what a successful call that is not a read does (Quiet: nothing; Counts:
// raises the change counter; Syncs: also asks for a sync round with the account's other
// computers), the handler and its head check. The lines of one path agree on everything but the
// method and handler.
// clang-format off
constexpr auto ROUTES = std::to_array<RouteEntry>({
    {Get,    "/api/account",                                  DEFAULT,       Key,  Counts, get_account},
    {Get,    "/api/auth/check",                               DEFAULT,       Key,  Quiet,  get_auth_check},
    {Get,    "/api/changes",                                  DEFAULT,       Key,  Quiet,  get_changes},
    {Get,    "/api/sessions",                                 DEFAULT,       Key,  Syncs,  get_sessions},
    {Post,   "/api/sessions",                                 DEFAULT,       Key,  Syncs,  post_sessions},
    {Get,    "/api/sessions/:id",                             DEFAULT,       Key,  Syncs,  get_sessions_one},
    {Delete, "/api/sessions/:id",                             DEFAULT,       Key,  Syncs,  delete_sessions},
    {Post,   "/api/sessions/:id/send",                        DEFAULT,       Key,  Syncs,  post_sessions_send},
    {Get,    "/api/sessions/:id/messages",                    DEFAULT,       Key,  Syncs,  get_sessions_messages},
    {Get,    "/api/sessions/:id/live",                        DEFAULT,       Key,  Quiet,  get_sessions_live},
    {Post,   "/api/sessions/:id/title",                       DEFAULT,       Key,  Syncs,  post_sessions_title},
    {Post,   "/api/sessions/:id/model",                       DEFAULT,       Key,  Syncs,  post_sessions_model},
    {Post,   "/api/sessions/:id/move",                        DEFAULT,       Key,  Syncs,  post_sessions_move},
    {Get,    "/api/sessions/:id/context",                     DEFAULT,       Key,  Syncs,  get_sessions_context},
    {Post,   "/api/sessions/:id/compact",                     DEFAULT,       Key,  Syncs,  post_sessions_compact},
    {Get,    "/api/sessions/:id/interview",                   DEFAULT,       Key,  Syncs,  get_sessions_interview},
    {Post,   "/api/sessions/:id/interview",                   DEFAULT,       Key,  Syncs,  post_sessions_interview},
    {Get,    "/api/sessions/:id/ratings",                     DEFAULT,       Key,  Syncs,  get_sessions_ratings},
    {Get,    "/api/sessions/:id/participants",                DEFAULT,       Key,  Syncs,  get_sessions_participants},
    {Post,   "/api/sessions/:id/participants",                DEFAULT,       Key,  Syncs,  post_sessions_participants},
    {Get,    "/api/sessions/:id/files-on",                    DEFAULT,       Key,  Syncs,  get_sessions_files_on},
    {Post,   "/api/sessions/:id/files-on",                    DEFAULT,       Key,  Syncs,  post_sessions_files_on},
    {Get,    "/api/agents",                                   DEFAULT,       Key,  Syncs,  get_agents},
    {Post,   "/api/agents",                                   DEFAULT,       Key,  Syncs,  post_agents},
    {Get,    "/api/agents/:slug",                             DEFAULT,       Key,  Syncs,  get_agents_one},
    {Put,    "/api/agents/:slug",                             DEFAULT,       Key,  Syncs,  put_agents},
    {Get,    "/api/agents/:slug/avatar",                      PICTURE,       Key,  Syncs,  get_agents_avatar},
    {Post,   "/api/agents/:slug/avatar",                      PICTURE,       Key,  Syncs,  post_agents_avatar},
    {Get,    "/api/agents/:slug/prompt",                      DEFAULT,       Key,  Syncs,  get_agents_prompt},
    {Post,   "/api/agents/:slug/prompt",                      DEFAULT,       Key,  Syncs,  post_agents_prompt},
    {Get,    "/api/agents/:slug/memory",                      DEFAULT,       Key,  Syncs,  get_agents_memory},
    {Post,   "/api/agents/:slug/memory",                      DEFAULT,       Key,  Syncs,  post_agents_memory},
    {Post,   "/api/approvals/:id",                            DEFAULT,       Key,  Counts, post_approvals},
    {Get,    "/api/defaults",                                 DEFAULT,       Key,  Counts, get_defaults},
    {Post,   "/api/defaults",                                 DEFAULT,       Key,  Counts, post_defaults},
    {Post,   "/api/log",                                      DEFAULT,       Key,  Counts, post_log},
    {Delete, "/api/me/avatar",                                PICTURE,       Key,  Counts, delete_me_avatar},
    {Get,    "/api/models",                                   DEFAULT,       Key,  Counts, get_models},
    {Get,    "/api/models/elsewhere",                         DEFAULT,       Key,  Counts, get_models_elsewhere},
    {Get,    "/api/node",                                     DEFAULT,       Key,  Counts, get_node},
    {Post,   "/api/providers",                                DEFAULT,       Key,  Counts, post_providers},
    {Post,   "/api/providers/test",                           DEFAULT,       Key,  Quiet,  post_providers_test},
    {Delete, "/api/providers/:id",                            DEFAULT,       Key,  Counts, delete_providers},
    {Post,   "/api/providers/:id/test",                       DEFAULT,       Key,  Quiet,  post_providers_one_test},
    {Post,   "/api/reload",                                   DEFAULT,       Key,  Counts, post_reload},
    {Get,    "/api/secrets",                                  DEFAULT,       Key,  Counts, get_secrets},
    {Get,    "/api/selftest",                                 DEFAULT,       Key,  Counts, get_selftest},
    {Any,    "/api/via/:node/*rest",                          RELAYED,       Key,  Quiet,  any_via},
    {Post,   "/mcp",                                          DEFAULT,       Open, Quiet,  mcp_server::handle_post, mcp_server::admit_post},
    {Get,    "/api/serve/v1/models",                          DEFAULT,       Key,  Quiet,  get_serve_v1_models},
    {Post,   "/api/serve/v1/chat/completions",                SERVED_CHAT,   Key,  Quiet,  post_serve_v1_chat_completions},
    // Chat files, folders, skills, projects, the bin, tool servers and automations.
    {Post,   "/api/sessions/:id/skill",                       DEFAULT,       Key,  Syncs,  post_sessions_skill},
    {Get,    "/api/sessions/:id/files",                       CHAT_FILE,     Key,  Syncs,  get_sessions_files},
    {Post,   "/api/sessions/:id/files",                       CHAT_FILE,     Key,  Syncs,  post_sessions_files},
    {Get,    "/api/sessions/:id/files/:name",                 DEFAULT,       Key,  Syncs,  get_sessions_files_one},
    {Get,    "/api/folders",                                  DEFAULT,       Key,  Counts, get_folders},
    {Post,   "/api/folders",                                  DEFAULT,       Key,  Counts, post_folders},
    {Get,    "/api/fs/dirs",                                  DEFAULT,       Key,  Counts, get_fs_dirs},
    {Get,    "/api/fs/file",                                  DEFAULT,       Key,  Counts, get_fs_file},
    {Get,    "/api/content",                                  DEFAULT,       Key,  Counts, get_content},
    {Get,    "/api/agents/:slug/delete-plan",                 DEFAULT,       Key,  Syncs,  get_agents_delete_plan},
    {Post,   "/api/agents/:slug/delete",                      DEFAULT,       Key,  Syncs,  post_agents_delete},
    {Post,   "/api/agents/import-team/scan",                  DEFAULT,       Key,  Syncs,  post_agents_import_team_scan},
    {Post,   "/api/agents/import-team/skipped",               DEFAULT,       Key,  Syncs,  post_agents_import_team_skipped},
    {Post,   "/api/agents/import-team/starter",               DEFAULT,       Key,  Syncs,  post_agents_import_team_starter},
    {Post,   "/api/agents/import-team",                       DEFAULT,       Key,  Syncs,  post_agents_import_team},
    {Get,    "/api/agents/:slug/projects",                    DEFAULT,       Key,  Syncs,  get_agents_projects},
    {Post,   "/api/agents/:slug/projects",                    DEFAULT,       Key,  Syncs,  post_agents_projects},
    {Get,    "/api/agents/:slug/projects/:proj",              DEFAULT,       Key,  Syncs,  get_agents_projects_one},
    {Put,    "/api/agents/:slug/projects/:proj",              DEFAULT,       Key,  Syncs,  put_agents_projects},
    {Get,    "/api/agents/:slug/projects/:proj/instructions", DEFAULT,       Key,  Syncs,  get_agents_projects_instructions},
    {Post,   "/api/agents/:slug/projects/:proj/instructions", DEFAULT,       Key,  Syncs,  post_agents_projects_instructions},
    {Post,   "/api/agents/:slug/projects/:proj/delete",       DEFAULT,       Key,  Syncs,  post_agents_projects_delete},
    {Get,    "/api/skills",                                   DEFAULT,       Key,  Counts, get_skills},
    {Post,   "/api/skills",                                   DEFAULT,       Key,  Counts, post_skills},
    {Post,   "/api/skills/import",                            DEFAULT,       Key,  Counts, post_skills_import},
    {Get,    "/api/skills/:name",                             DEFAULT,       Key,  Counts, get_skills_one},
    {Delete, "/api/skills/:name",                             DEFAULT,       Key,  Counts, delete_skills},
    {Get,    "/api/team-memory",                              DEFAULT,       Key,  Counts, get_team_memory},
    {Post,   "/api/team-memory",                              DEFAULT,       Key,  Counts, post_team_memory},
    {Get,    "/api/trash",                                    DEFAULT,       Key,  Syncs,  get_trash},
    {Post,   "/api/trash/:id/purge",                          DEFAULT,       Key,  Syncs,  post_trash_purge},
    {Post,   "/api/trash/:id/restore",                        DEFAULT,       Key,  Syncs,  post_trash_restore},
    {Get,    "/api/mcp",                                      DEFAULT,       Key,  Counts, get_mcp},
    {Post,   "/api/mcp",                                      DEFAULT,       Key,  Counts, post_mcp},
    {Delete, "/api/mcp/:id",                                  DEFAULT,       Key,  Counts, delete_mcp},
    {Get,    "/api/mcp/:id/tools",                            DEFAULT,       Key,  Counts, get_mcp_tools},
    {Get,    "/api/tools/groups",                             DEFAULT,       Key,  Counts, get_tools_groups},
    {Get,    "/api/triggers",                                 DEFAULT,       Key,  Counts, get_triggers},
    {Post,   "/api/triggers",                                 DEFAULT,       Key,  Counts, post_triggers},
    {Delete, "/api/triggers/:id",                             DEFAULT,       Key,  Counts, delete_triggers},
    {Post,   "/api/triggers/:id/fire",                        DEFAULT,       Key,  Counts, post_triggers_fire},
    {Post,   "/api/hooks/:id",                                DEFAULT,       Open, Quiet,  post_hooks, admit_hooks},
    // This computer's models, the downloads, the runners and the Ollama models.
    {Get,    "/api/local",                                    DEFAULT,       Key,  Counts, get_local},
    {Post,   "/api/local/unload",                             DEFAULT,       Key,  Counts, post_local_unload},
    {Post,   "/api/local/runtime/install",                    DEFAULT,       Key,  Counts, post_local_runtime_install},
    {Post,   "/api/runtime/install",                          DEFAULT,       Key,  Counts, post_runtime_install},
    {Post,   "/api/local/models/get",                         DEFAULT,       Key,  Counts, post_local_models_get},
    {Post,   "/api/local/models/get-url",                     DEFAULT,       Key,  Counts, post_local_models_get_url},
    {Post,   "/api/local/models/see-images",                  DEFAULT,       Key,  Counts, post_local_models_see_images},
    {Get,    "/api/runtime",                                  DEFAULT,       Key,  Counts, get_runtime},
    {Post,   "/api/local/models/meta",                        DEFAULT,       Key,  Counts, post_local_models_meta},
    {Post,   "/api/local/models/delete",                      DEFAULT,       Key,  Counts, post_local_models_delete},
    {Post,   "/api/local/models/discard",                     DEFAULT,       Key,  Counts, post_local_models_discard},
    {Post,   "/api/local/models/import",                      DEFAULT,       Key,  Counts, post_local_models_import},
    {Post,   "/api/local/variants",                           DEFAULT,       Key,  Counts, post_local_variants},
    {Delete, "/api/local/variants/:name",                     DEFAULT,       Key,  Counts, delete_local_variants},
    {Get,    "/api/sync/status",                              DEFAULT,       Key,  Quiet,  get_sync_status},
    {Post,   "/api/sync/now",                                 DEFAULT,       Key,  Quiet,  post_sync_now},
    {Post,   "/api/sync/pair",                                DEFAULT,       Key,  Quiet,  post_sync_pair},
    {Post,   "/api/sync/join",                                DEFAULT,       Key,  Quiet,  post_sync_join},
    {Post,   "/api/sync/config",                              DEFAULT,       Key,  Quiet,  post_sync_config},
    {Put,    "/api/sync/peers/:id",                           DEFAULT,       Key,  Quiet,  put_sync_peers},
    {Delete, "/api/sync/peers/:id",                           DEFAULT,       Key,  Quiet,  delete_sync_peers},
    {Get,    "/api/sync/log",                                 DEFAULT,       Key,  Quiet,  get_sync_log},
    {Post,   "/api/sync/peer/manifest",                       DEFAULT,       Open, Quiet,  post_sync_peer_manifest, admit_sync_peer_manifest},
    {Post,   "/api/sync/peer/pull",                           DEFAULT,       Open, Quiet,  post_sync_peer_pull, admit_sync_peer_pull},
    {Post,   "/api/sync/peer/push",                           SEALED_BUNDLE, Open, Quiet,  post_sync_peer_push, admit_sync_peer_push},
    {Get,    "/api/local/search",                             DEFAULT,       Key,  Counts, get_local_search},
    {Get,    "/api/local/cards",                              DEFAULT,       Key,  Counts, get_local_cards},
    {Get,    "/api/local/hub-files",                          DEFAULT,       Key,  Counts, get_local_hub_files},
    {Get,    "/api/downloads",                                DEFAULT,       Key,  Counts, get_downloads},
    {Post,   "/api/downloads/pause",                          DEFAULT,       Key,  Counts, post_downloads_pause},
    {Post,   "/api/load-file",                                DEFAULT,       Key,  Counts, post_load_file},
    {Post,   "/api/models/find-gguf",                         DEFAULT,       Key,  Counts, post_models_find_gguf},
    {Get,    "/api/media/catalog",                            DEFAULT,       Key,  Counts, get_media_catalog},
    {Get,    "/api/media/config",                             DEFAULT,       Key,  Counts, get_media_config},
    {Post,   "/api/media/config",                             DEFAULT,       Key,  Counts, post_media_config},
    {Post,   "/api/media/test",                               DEFAULT,       Key,  Quiet,  post_media_test},
    {Post,   "/api/media/cloud",                              DEFAULT,       Key,  Counts, post_media_cloud},
    {Delete, "/api/media/cloud",                              DEFAULT,       Key,  Counts, delete_media_cloud},
    {Post,   "/api/media/cloud/test",                         DEFAULT,       Key,  Quiet,  post_media_cloud_test},
    {Post,   "/api/media/custom",                             DEFAULT,       Key,  Counts, post_media_custom},
    {Delete, "/api/media/custom",                             DEFAULT,       Key,  Counts, delete_media_custom},
    {Post,   "/api/media/local/inspect",                      DEFAULT,       Key,  Counts, post_media_local_inspect},
    {Post,   "/api/media/local",                              DEFAULT,       Key,  Counts, post_media_local},
    {Post,   "/api/media/remove",                             DEFAULT,       Key,  Counts, post_media_remove},
    {Get,    "/api/media/search",                             DEFAULT,       Key,  Counts, get_media_search},
    {Get,    "/api/media/engine/status",                      DEFAULT,       Key,  Counts, get_media_engine_status},
    {Post,   "/api/media/engine/download",                    DEFAULT,       Key,  Counts, post_media_engine_download},
    {Post,   "/api/media/make",                               MEDIA_MAKE,    Key,  Quiet,  post_media_make},
    {Post,   "/api/media/try",                                MEDIA_MAKE,    Key,  Quiet,  post_media_try},
    {Get,    "/api/speech/config",                            DEFAULT,       Key,  Counts, get_speech_config},
    {Post,   "/api/speech/config",                            DEFAULT,       Key,  Counts, post_speech_config},
    {Get,    "/api/speech/voices",                            DEFAULT,       Key,  Counts, get_speech_voices},
    {Post,   "/api/speech/speak",                             DEFAULT,       Key,  Counts, post_speech_speak},
    {Post,   "/api/speech/transcribe",                        RECORDING,     Key,  Counts, post_speech_transcribe},
    {Get,    "/api/runners/presets",                          DEFAULT,       Key,  Counts, get_runners_presets},
    {Get,    "/api/runners",                                  DEFAULT,       Key,  Counts, get_runners},
    {Post,   "/api/runners",                                  DEFAULT,       Key,  Counts, post_runners},
    {Get,    "/api/runners/:id/log",                          DEFAULT,       Key,  Counts, get_runners_log},
    {Post,   "/api/runners/:id/stop",                         DEFAULT,       Key,  Counts, post_runners_stop},
    {Post,   "/api/runners/:id/start",                        DEFAULT,       Key,  Counts, post_runners_start},
    {Delete, "/api/runners/:id",                              DEFAULT,       Key,  Counts, delete_runners},
    {Get,    "/api/training",                                 DEFAULT,       Key,  Counts, get_training},
    {Post,   "/api/training/check",                           DEFAULT,       Key,  Counts, post_training_check},
    {Post,   "/api/training/start",                           DEFAULT,       Key,  Counts, post_training_start},
    {Post,   "/api/training/stop",                            DEFAULT,       Key,  Counts, post_training_stop},
    {Delete, "/api/training/jobs/:name",                      DEFAULT,       Key,  Counts, delete_training_jobs},
    {Post,   "/api/training/dataset",                         DEFAULT,       Key,  Counts, post_training_dataset},
    {Post,   "/api/training/dataset/import",                  DEFAULT,       Key,  Counts, post_training_dataset_import},
    {Post,   "/api/training/dataset/merge",                   DEFAULT,       Key,  Counts, post_training_dataset_merge},
    {Delete, "/api/training/dataset/:name",                   DEFAULT,       Key,  Counts, delete_training_dataset},
    {Post,   "/api/models/pull",                              DEFAULT,       Key,  Counts, post_models_pull},
    {Post,   "/api/models/show",                              DEFAULT,       Key,  Counts, post_models_show},
    {Post,   "/api/models/delete",                            DEFAULT,       Key,  Counts, post_models_delete},
    {Post,   "/api/models/derive",                            DEFAULT,       Key,  Counts, post_models_derive},
    {Post,   "/api/models/import",                            DEFAULT,       Key,  Counts, post_models_import},
    // The account routes.
    {Get,    "/api/account/me",                               DEFAULT,       Key,  Counts, get_account_me},
    {Get,    "/api/account/nodes",                            DEFAULT,       Key,  Counts, get_account_nodes},
    {Get,    "/api/account/devices",                          DEFAULT,       Key,  Counts, get_account_devices},
    {Get,    "/api/account/invites",                          DEFAULT,       Key,  Counts, get_account_invites},
    {Post,   "/api/account/invites",                          DEFAULT,       Key,  Counts, post_account_invites},
    {Get,    "/api/account/signup-mode",                      DEFAULT,       Key,  Counts, get_account_signup_mode},
    {Get,    "/api/account/totp",                             DEFAULT,       Key,  Counts, get_account_totp},
    {Get,    "/api/account/export",                           DEFAULT,       Key,  Counts, get_account_export},
    {Get,    "/api/account/approval",                         DEFAULT,       Key,  Counts, get_account_approval},
    {Post,   "/api/account/approval/email",                   DEFAULT,       Key,  Counts, post_account_approval_email},
    {Post,   "/api/account/approval/code",                    DEFAULT,       Key,  Counts, post_account_approval_code},
    {Post,   "/api/account/approval/decide",                  DEFAULT,       Key,  Counts, post_account_approval_decide},
    {Post,   "/api/account/approval/target",                  DEFAULT,       Key,  Counts, post_account_approval_target},
    {Post,   "/api/account/approve-setting",                  DEFAULT,       Key,  Counts, post_account_approve_setting},
    {Post,   "/api/account/signup-code",                      DEFAULT,       Key,  Counts, post_account_signup_code},
    {Post,   "/api/account/reset-request",                    DEFAULT,       Key,  Counts, post_account_reset_request},
    {Post,   "/api/account/reset",                            DEFAULT,       Key,  Counts, post_account_reset},
    {Post,   "/api/account/totp/begin",                       DEFAULT,       Key,  Counts, post_account_totp_begin},
    {Post,   "/api/account/totp/confirm",                     DEFAULT,       Key,  Counts, post_account_totp_confirm},
    {Post,   "/api/account/totp/disable",                     DEFAULT,       Key,  Counts, post_account_totp_disable},
    {Post,   "/api/account/local",                            DEFAULT,       Key,  Counts, post_account_local},
    {Post,   "/api/account/unlock",                           DEFAULT,       Key,  Counts, post_account_unlock},
    {Post,   "/api/account/delete",                           DEFAULT,       Key,  Counts, post_account_delete},
    {Post,   "/api/account/update",                           DEFAULT,       Key,  Counts, post_account_update},
    {Post,   "/api/account/devices/rename",                   DEFAULT,       Key,  Counts, post_account_devices_rename},
    {Post,   "/api/account/devices/signout",                  DEFAULT,       Key,  Counts, post_account_devices_signout},
    {Post,   "/api/account/nodes/forget",                     DEFAULT,       Key,  Counts, post_account_nodes_forget},
    {Post,   "/api/account/nodes/use-models",                 DEFAULT,       Key,  Counts, post_account_nodes_use_models},
    {Post,   "/api/account/report",                           DEFAULT,       Key,  Counts, post_account_report},
    {Post,   "/api/account/feedback",                         DEFAULT,       Key,  Counts, post_account_feedback},
    {Post,   "/api/account/support",                          SUPPORT,       Key,  Counts, post_account_support},
    {Get,    "/api/account/events",                           DEFAULT,       Key,  Counts, get_account_events},
    // Backups with the account and in a folder.
    {Get,    "/api/account/backup",                           DEFAULT,       Key,  Counts, get_account_backup},
    {Post,   "/api/account/backup",                           DEFAULT,       Key,  Counts, post_account_backup},
    {Delete, "/api/account/backup",                           DEFAULT,       Key,  Counts, delete_account_backup},
    {Post,   "/api/account/backup/restore",                   DEFAULT,       Key,  Counts, post_account_backup_restore},
    {Get,    "/api/account/backup/local",                     DEFAULT,       Key,  Counts, get_account_backup_local},
    {Post,   "/api/account/backup/local",                     DEFAULT,       Key,  Counts, post_account_backup_local},
    {Post,   "/api/account/backup/local/now",                 DEFAULT,       Key,  Counts, post_account_backup_local_now},
    {Post,   "/api/account/backup/local/restore",             DEFAULT,       Key,  Counts, post_account_backup_local_restore},
    // People of other accounts.
    {Get,    "/api/people",                                   DEFAULT,       Key,  Counts, get_people},
    {Post,   "/api/people/invite",                            DEFAULT,       Key,  Counts, post_people_invite},
    {Post,   "/api/people/answer",                            DEFAULT,       Key,  Counts, post_people_answer},
    {Post,   "/api/people/remove",                            DEFAULT,       Key,  Counts, post_people_remove},
    {Post,   "/api/people/handle",                            DEFAULT,       Key,  Counts, post_people_handle},
    {Get,    "/api/people/verify",                            DEFAULT,       Key,  Counts, get_people_verify},
    {Post,   "/api/people/verify",                            DEFAULT,       Key,  Counts, post_people_verify},
    // Chats shared with people of other accounts.
    {Get,    "/api/shared",                                   DEFAULT,       Key,  Counts, get_shared},
    {Get,    "/api/shared/messages",                          DEFAULT,       Key,  Counts, get_shared_messages},
    {Post,   "/api/shared/delete",                            DEFAULT,       Key,  Counts, post_shared_delete},
    {Post,   "/api/shared/from-session",                      DEFAULT,       Key,  Counts, post_shared_from_session},
    {Post,   "/api/shared/add",                               DEFAULT,       Key,  Counts, post_shared_add},
    {Post,   "/api/shared/remove",                            DEFAULT,       Key,  Counts, post_shared_remove},
    {Post,   "/api/shared/send",                              DEFAULT,       Key,  Counts, post_shared_send},
    {Get,    "/api/shared/held",                              DEFAULT,       Key,  Counts, get_shared_held},
    {Post,   "/api/shared/release",                           DEFAULT,       Key,  Counts, post_shared_release},
    {Post,   "/api/shared/full-send",                         DEFAULT,       Key,  Counts, post_shared_full_send},
    // Mail accounts, calendars and the Google sign-in of both.
    {Get,    "/api/email",                                    DEFAULT,       Key,  Counts, get_email},
    {Post,   "/api/email",                                    DEFAULT,       Key,  Counts, post_email},
    {Post,   "/api/email/test-settings",                      DEFAULT,       Key,  Counts, post_email_test_settings},
    {Delete, "/api/email/:id",                                DEFAULT,       Key,  Counts, delete_email},
    {Post,   "/api/email/:id/test",                           DEFAULT,       Key,  Quiet,  post_email_test},
    {Get,    "/api/calendars",                                DEFAULT,       Key,  Counts, get_calendars},
    {Post,   "/api/calendars",                                DEFAULT,       Key,  Counts, post_calendars},
    {Delete, "/api/calendars/:id",                            DEFAULT,       Key,  Counts, delete_calendars},
    {Post,   "/api/calendars/:id/test",                       DEFAULT,       Key,  Quiet,  post_calendars_test},
    {Post,   "/api/calendars/:id/google-start",               DEFAULT,       Key,  Counts, post_calendars_google_start},
    {Get,    "/api/oauth/google/config",                      DEFAULT,       Key,  Counts, get_oauth_google_config},
    {Post,   "/api/oauth/google/config",                      DEFAULT,       Key,  Counts, post_oauth_google_config},
    {Post,   "/api/oauth/google/start",                       DEFAULT,       Key,  Counts, post_oauth_google_start},
    {Get,    "/api/oauth/google/callback",                    NO_BODY,       Open, Counts, get_oauth_google_callback},
    // The phone line and the carrier's webhook.
    {Get,    "/api/phone/config",                             DEFAULT,       Key,  Counts, get_phone_config},
    {Post,   "/api/phone/config",                             DEFAULT,       Key,  Counts, post_phone_config},
    {Get,    "/api/phone/status",                             DEFAULT,       Key,  Counts, get_phone_status},
    {Post,   "/api/phone/call",                               DEFAULT,       Key,  Counts, post_phone_call},
    {Post,   "/api/phone/sms",                                DEFAULT,       Key,  Counts, post_phone_sms},
    {Post,   "/api/phone/events",                             DEFAULT,       Open, Quiet,  post_phone_events, admit_phone_events},
    // The RO Zezozo line.
    {Get,    "/api/office",                                   DEFAULT,       Key,  Counts, get_office},
    {Post,   "/api/office",                                   DEFAULT,       Key,  Counts, post_office},
    {Get,    "/api/office/access",                            DEFAULT,       Key,  Counts, get_office_access},
    {Post,   "/api/office/notify",                            DEFAULT,       Key,  Counts, post_office_notify},
    // Interface packs, the update check, keys and settings, this computer and its storage.
    {Get,    "/api/ui-pack",                                  DEFAULT,       Key,  Counts, get_ui_pack},
    {Post,   "/api/ui-pack",                                  DEFAULT,       Key,  Counts, post_ui_pack},
    {Get,    "/api/update/check",                             DEFAULT,       Key,  Counts, get_update_check},
    {Get,    "/api/auth/keys",                                DEFAULT,       Key,  Quiet,  get_auth_keys},
    {Post,   "/api/auth/keys",                                DEFAULT,       Key,  Quiet,  post_auth_keys},
    {Delete, "/api/auth/keys/:label",                         DEFAULT,       Key,  Quiet,  delete_auth_keys},
    {Post,   "/api/secrets",                                  DEFAULT,       Key,  Counts, post_secrets},
    {Post,   "/api/config/server",                            DEFAULT,       Key,  Counts, post_config_server},
    {Post,   "/api/config/default-model",                     DEFAULT,       Key,  Counts, post_config_default_model},
    {Post,   "/api/open-url",                                 DEFAULT,       Key,  Counts, post_open_url},
    {Get,    "/api/me/avatar",                                PICTURE,       Key,  Counts, get_me_avatar},
    {Post,   "/api/me/avatar",                                PICTURE,       Key,  Counts, post_me_avatar},
    {Get,    "/api/storage",                                  DEFAULT,       Key,  Counts, get_storage},
    {Post,   "/api/storage/clear",                            DEFAULT,       Key,  Counts, post_storage_clear},
});

// The routes that may switch the account folder.
constexpr auto HOLDER_ROUTES = std::to_array<HolderRouteEntry>({
    {Post,   "/api/account/signup",                           DEFAULT,       Key,  Counts, post_account_signup},
    {Post,   "/api/account/login",                            DEFAULT,       Key,  Counts, post_account_login},
    {Post,   "/api/account/login-code",                       DEFAULT,       Key,  Counts, post_account_login_code},
    {Post,   "/api/account/logout",                           DEFAULT,       Key,  Counts, post_account_logout},
    {Post,   "/api/account/logout-all",                       DEFAULT,       Key,  Counts, post_account_logout_all},
});
// clang-format on

} // namespace

// Lets a caller walk the table without a router or a holder. The lines come in the order they are
// written, with the body limit still empty where the server's default applies. The routes that may
// switch the account folder are not among them: whoever needs the whole API must read
// `holder_route_entries` too. The fallback for the web files has no line in either table.
std::span<RouteEntry const> route_entries()
{
    // The span owns nothing. It views a constant of static storage, so it stays valid for the life
    // of the program and may be kept or copied freely. Its length follows the table, so a new line
    // needs no change here.
    return ROUTES;
}

// The counterpart of `route_entries` for the second table. It has an entry type of its own because
// its handlers take three arguments, the holder, the Engine and the request, where the others take
// two. A route that comes to need the holder therefore has to move to this table, its handler
// changed to match; a route that no longer needs it moves the other way.
std::span<HolderRouteEntry const> holder_route_entries()
{
    // Views static storage like the other table, so the same holds: nothing to free, and no
    // lifetime for the caller to mind. The order is again the written one, which is also the order
    // in which `build_router` adds the lines.
    return HOLDER_ROUTES;
}

// Answers a request for a web file with the folders of the Engine it is given. The Engine is only
// borrowed: the router's fallback dereferences a handle that lives until this call has returned,
// so no reference to the Engine may be kept beyond it. Since the fallback asks the holder each
// time, a request after an account switch is answered from the new Engine's `data_root`.
server::http::Response static_files(engine::Engine const& engine, server::http::Request const& request)
{
    // Made anew for each call, so nothing is carried from one request to the next. The data root
    // comes from the Engine, while the pack lookup is a plain function that does not depend on
    // which Engine is current here.
    WebSources sources {.data_root = engine.paths.data_root, .pack_file = uipack::pack_file};
    // The type of the first argument picks the overload: with WebSources this calls the one from
    // the static files header and not this function again. Passing `engine` here instead would
    // make the function call itself without end.
    return static_files(sources, request);
}

// Fills a router in three steps: the lines of both tables, then the fallback, then the layers.
// Each closure takes its own copy of the holder's handle, so the holder is kept for as long as the
// router needs it and the caller may drop its own. No Engine is looked up while building; that
// happens when a request comes in. On a failure the caller gets the error and no router, and the
// partly filled one goes away with the last handle to it.
Result<std::shared_ptr<server::Router const>> build_router(SharedHolder holder)
{
    // Not const while it is being filled; the caller gets it as const at the end. It is made on
    // the heap at once because the layers below keep its plain address: the handle may be moved
    // later, the router itself stays where it is.
    auto router = std::make_shared<server::Router>();
    // A limit stands on every line of its path, so that the table tells each method's at a glance.
    std::map<std::string_view, std::optional<std::size_t>> limits;
    // The one way into the router for the lines of both tables. The parameter `route` is generic
    // because the tables have different entry types; only the fields they share are read here, and
    // each loop passes in the handler already wrapped to take just a request. The return type is
    // written out so that the failure made here and the router's own result both turn into it. It
    // captures by reference, which is fine because it is called only inside `build_router` and is
    // not stored.
    auto const add
        = [&](auto const& route, server::http::Handler handler, server::HeadCheck head_check) -> Result<> {
        // The first line of a pattern records its limit; a later one finds that entry and leaves
        // it as it is. `seen` points to the recorded limit in both cases, and `first` tells which
        // case it was. For /api/agents/:slug/avatar the GET records 8,388,608 and the POST is then
        // held against it. The map is declared outside the loops, so a pattern with lines in both
        // tables would be compared across them too.
        auto const [seen, first] = limits.try_emplace(route.pattern, route.body_limit);
        // Limits are compared as optionals: an empty one equals only another empty one. Were the
        // POST of the avatar path set to DEFAULT, the build would fail here, and so it would if
        // one line said DEFAULT and the other spelled out 2 MiB. NO_BODY is a limit of zero and
        // not an empty one, so it differs from DEFAULT as well. Patterns are told apart by their
        // exact text: /x/:id and /x/:name would count as two paths.
        if (!first && seen->second != route.body_limit)
            return failf(ErrorKind::InvalidInput, "route {} has two body limits", route.pattern);
        // The handler and the head check are the lambda's own copies, so they can be moved on. An
        // empty limit leaves the server's default in force, and an empty head check means that the
        // route has none. Access and changes go in as the rules of the route; the layers added
        // further down get them back through `rules(path)`. What the router refuses is returned as
        // it is and ends the build.
        return router->add(route.method, route.pattern, std::move(handler), route.body_limit,
            std::move(head_check), {.access = route.access, .changes = route.changes});
    };
    // Adds the lines in table order and leaves `build_router` at the first failure, so one faulty
    // line means no router at all and not a router that lacks a route. The handlers are called
    // with the current Engine and the request.
    for (auto const& route : ROUTES) {
        // Declared inside the loop because it is moved away at the end of each turn: the next line
        // starts with an empty one. It stays empty for a line that names no check.
        server::HeadCheck head_check;
        // Most lines end with their handler, which leaves this pointer null. Wrapping a null
        // pointer would give a head check that looks set and crashes when it is called, so the
        // wrapper is made only for lines that name one, such as /mcp, /api/hooks/:id and
        // /api/phone/events. Open does not imply a check: /api/oauth/google/callback is Open and
        // names none.
        if (route.head_check != nullptr) {
            // Fits a check that takes an Engine and a head to the router's form, which passes the
            // head alone. The function pointer is copied into the closure under the name `check`,
            // and the holder's handle is copied with it, so nothing in it refers to the loop. The
            // head is const here, unlike the request a handler gets: a check can judge it but not
            // change it.
            head_check = [holder, check = route.head_check](server::http::Request const& head) {
                // The Engine is looked up when the check runs, and the handler looks it up again
                // for itself. Neither passes its Engine to the other, so when an account switch
                // falls between the two they may work with different Engines. A handler must
                // therefore not count on the Engine its check has seen.
                return check(current_state(*holder), head);
            };
        }
        // The closure turns the router's one argument, the request, into the two that the handler
        // takes. The holder is asked inside the closure: if the Engine were captured here instead,
        // the router would go on serving the first account after a switch and would hold on to its
        // Engine. The handle passed along lasts until the handler returns, so a request that has
        // begun finishes with the Engine it began with.
        QLM_TRY(add(
            route,
            [holder, handler = route.handler](
                server::http::Request& request) { return handler(current_state(*holder), request); },
            std::move(head_check)));
    }
    // The second table goes through the same `add`, so its limits are checked together with those
    // of the first. Its lines are all marked Key and have the default limit; their handlers are
    // the ones that receive the holder and so can put another Engine in it.
    for (auto const& route : HOLDER_ROUTES) {
        // The holder comes first, then the Engine that is current when the handler is called.
        // Arguments are evaluated before the call, so after the handler has switched the account
        // its Engine argument is still the old one. Code that needs the new one after the switch
        // has to ask the holder again. The empty braces stand for no head check: these lines have
        // none, and their access rule is Key.
        QLM_TRY(add(route,
            [holder, handler = route.handler](
                server::http::Request& request) { return handler(*holder, current_state(*holder), request); },
            {}));
    }
    // Any caller may ask for the web files, which need no body (one sent with them is not read) and
    // change nothing. A path under /api/ that no route takes answers 404, and asks for a key first
    // unless the routes beside it need none.
    router->set_fallback(
        [holder](server::http::Request& request) { return static_files(*current_state(*holder), request); },
        0, {.access = Key, .changes = Quiet});

    // The layers live in the router, so they may ask it of the route a path matches.
    server::Router const* routes = router.get();
    // The layer is handed functions and not values: one that raises the change counter, one that
    // makes the sync request, and one that gives the change rule of a path. The rule is looked up
    // by path alone, without the method, which is why the lines of a path must agree on it: GET
    // and POST of /api/sessions both say Syncs, though only the POST is more than a read. `routes`
    // is a plain pointer on purpose, since a shared handle kept by a layer inside the router would
    // make the router own itself and never be freed.
    router->add_layer<server::middleware::ChangeTracking>(
        live::bump_changes,
        [holder]() -> std::function<void()> {
            // Two steps: calling the outer function fixes the Engine, calling the returned one
            // asks for the sync round. The returned function holds a handle of its own, so the
            // request goes to the Engine that was current at the first step, even if the account
            // is switched before the second, and that Engine is still there to receive it. The
            // layer sees only a function without arguments and needs to know nothing of Engines.
            return [engine = current_state(*holder)] { server::nudge_sync(engine); };
        },
        [routes](std::string_view path) { return routes->rules(path).changes; });
    // The access layer gets its settings through a function too, so changed server settings or a
    // switched account count from the next time it asks, without a new router. Its second function
    // gives the access rule, again by path alone: for /api/sync/peer/push it is Open, for
    // /api/sync/now it is Key. A new method on an existing path has to carry the access that the
    // path already has.
    router->add_layer<server::middleware::AccessKey>(
        [holder] {
            // One handle serves the three fields below. Asking the holder once for each field
            // could mix two accounts when a switch falls in between, such as the server settings
            // of the old Engine with the account folder of the new one. The handle also keeps the
            // Engine alive while its fields are read.
            auto const engine = current_state(*holder);
            // What `read()` returns lives until the end of this expression, so the settings are
            // still there while `server_config` reads them and the struct is filled. The port is
            // asked of the Engine each time and not remembered from the build. `node_task` stores
            // the bound port before it builds the router, so this Engine has it by the time
            // requests arrive.
            return server::middleware::AccessSettings {
                .server = config::server_config(*engine->config.read()),
                .port = engine::port(*engine),
                .account_dir = engine->paths.account_dir,
            };
        },
        [routes](std::string_view path) { return routes->rules(path).access; });
    // Takes no settings and no lookup, so nothing in a table line reaches this layer: the access
    // and change rules of a path make no difference to what it is given. A path that needed its
    // own treatment here would first need a function passed in, as the two layers above have.
    router->add_layer<server::middleware::Cors>();
    // Hands the router over as const, so its routes, fallback and layers are fixed from here on
    // and requests meet a router that no longer changes. The conversion to a pointer to const is
    // written out, and the move passes ownership on without another handle being left behind. The
    // router's address stays the same, so the `routes` pointer kept by the two layers remains
    // valid for as long as the router lives.
    return std::shared_ptr<server::Router const>(std::move(router));
}

} // namespace qlm::api
