// Invite tokens as an invitee pastes them: any text decodes or fails cleanly, and a decoded
// token encodes to a token that decodes to the same fields.
#include "fuzz/fuzz_target.h"
#include "vrelconfig/invites.h"

VREL_FUZZ_TARGET(invite_token) {
  auto token = vrelconfig::DecodeInviteToken(input);
  if (!token) return;
  FUZZ_CHECK(!token->invite_id.empty() && !token->secret.empty(), "incomplete token accepted");
  vrelconfig::TeamInvite invite;
  invite.invite_id = token->invite_id;
  invite.domain = token->domain;
  invite.team_name = token->team_name;
  invite.secret = token->secret;
  invite.registry_url = token->registry_url;
  invite.telvo_url = token->telvo_url;
  auto text = vrelconfig::EncodeInviteToken(invite);
  FUZZ_CHECK(text.has_value(), "a decoded token does not encode");
  auto again = vrelconfig::DecodeInviteToken(*text);
  FUZZ_CHECK(again && *again == *token, *text);
  FUZZ_CHECK(vrelconfig::InviteSecretMatches(invite.secret, token->secret), "secret mismatch");
}
