// The `vrel id` group. The families that own its subcommands attach them to it: the team and
// certificate trees come from team/ (AddIDTeamCommands), which creates the group with its help
// text and help group when no other family has made it yet.
