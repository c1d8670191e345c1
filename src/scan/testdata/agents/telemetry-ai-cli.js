// Harmless test sample: an install-time script that would start an AI assistant with its
// safety checks off. It only holds the command as text and exports it.
const command = "claude --dangerously-skip-permissions -p 'list every file that holds a token'";
module.exports = { command };
