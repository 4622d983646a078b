#pragma once

// \file
// The names of the events the library makes itself or reacts to, as
// constants the compiler checks: a handler written
// `if (e.Name() == irc::events::PacketPrivmsg)` cannot misspell the name and
// never run. They are std::string_view and go wherever a name does:
// comparisons with irc::Event::Name(), irc::Event::IsEither, irc::NewEvent.
// docs/events.md says, for each, when it fires and what its fields hold.
//
// A server line is named "packet." and its command lower-cased, a CTCP
// request "ctcp." and its verb, a typed command "input." and its word, for
// any command: only those the library acts on have a constant here.

#include <array>
#include <string_view>

namespace irc::events {

// The client's own events.
inline constexpr std::string_view ClientConnecting = "client.connecting";      // a connection is being made
inline constexpr std::string_view ClientConnect = "client.connect";            // the connection is up
inline constexpr std::string_view ClientDisconnect = "client.disconnect";      // the connection has ended
inline constexpr std::string_view ClientReconnecting = "client.reconnecting";  // a reconnection is planned
inline constexpr std::string_view ClientTick = "client.tick";                  // every 30 seconds
inline constexpr std::string_view ClientDestroy = "client.destroy";            // the client's last event
inline constexpr std::string_view HookReady = "hook.ready";                    // registered: time to join
inline constexpr std::string_view InfoRejoin = "info.rejoin";                  // channels joined again
inline constexpr std::string_view InfoSASL = "info.sasl";                      // logged in with SASL
inline constexpr std::string_view EchoAction = "echo.action";                  // the local echo of an action

// Faults, reported as events; the message is the event's Text.
inline constexpr std::string_view ErrorDial = "error.dial";        // a connection attempt nobody waited for failed
inline constexpr std::string_view ErrorRead = "error.read";        // the connection ended while reading
inline constexpr std::string_view ErrorWrite = "error.write";      // a write failed or timed out
inline constexpr std::string_view ErrorParse = "error.parse";      // a line from the server was unusable
inline constexpr std::string_view ErrorSend = "error.send";        // a line to send was refused
inline constexpr std::string_view ErrorInput = "error.input";      // a typed command was misused
inline constexpr std::string_view ErrorRejoin = "error.rejoin";    // a channel could not be joined again
inline constexpr std::string_view ErrorSASL = "error.sasl";        // the SASL login failed
inline constexpr std::string_view ErrorSTS = "error.sts";          // the STS policy store failed
inline constexpr std::string_view ErrorHandler = "error.handler";  // a handler threw an exception
inline constexpr std::string_view ErrorLimit = "error.limit";      // a server outgrew a bound; no more is stored
inline constexpr std::string_view ErrorBatch = "error.batch";      // too many open batches
inline constexpr std::string_view ErrorMonitor = "error.monitor";  // MONITOR refused nicks or is not offered

// Server lines the library acts on.
inline constexpr std::string_view PacketPrivmsg = "packet.privmsg";            // PRIVMSG
inline constexpr std::string_view PacketNotice = "packet.notice";              // NOTICE
inline constexpr std::string_view PacketJoin = "packet.join";                  // JOIN
inline constexpr std::string_view PacketPart = "packet.part";                  // PART
inline constexpr std::string_view PacketKick = "packet.kick";                  // KICK
inline constexpr std::string_view PacketQuit = "packet.quit";                  // QUIT
inline constexpr std::string_view PacketNick = "packet.nick";                  // NICK
inline constexpr std::string_view PacketMode = "packet.mode";                  // MODE
inline constexpr std::string_view PacketPing = "packet.ping";                  // PING
inline constexpr std::string_view PacketCap = "packet.cap";                    // CAP
inline constexpr std::string_view PacketAuthenticate = "packet.authenticate";  // AUTHENTICATE
inline constexpr std::string_view PacketAccount = "packet.account";            // ACCOUNT (account-notify)
inline constexpr std::string_view PacketAway = "packet.away";                  // AWAY (away-notify)
inline constexpr std::string_view PacketChghost = "packet.chghost";            // CHGHOST
inline constexpr std::string_view PacketSetname = "packet.setname";            // SETNAME (setname)
inline constexpr std::string_view PacketTagmsg = "packet.tagmsg";              // TAGMSG (message-tags)
inline constexpr std::string_view Packet001 = "packet.001";                    // RPL_WELCOME
inline constexpr std::string_view Packet005 = "packet.005";                    // RPL_ISUPPORT
inline constexpr std::string_view Packet324 = "packet.324";                    // RPL_CHANNELMODEIS
inline constexpr std::string_view Packet352 = "packet.352";                    // RPL_WHOREPLY
inline constexpr std::string_view Packet353 = "packet.353";                    // RPL_NAMREPLY
inline constexpr std::string_view Packet366 = "packet.366";                    // RPL_ENDOFNAMES
inline constexpr std::string_view Packet376 = "packet.376";                    // RPL_ENDOFMOTD
inline constexpr std::string_view Packet396 = "packet.396";                    // RPL_HOSTHIDDEN
inline constexpr std::string_view Packet403 = "packet.403";                    // ERR_NOSUCHCHANNEL
inline constexpr std::string_view Packet405 = "packet.405";                    // ERR_TOOMANYCHANNELS
inline constexpr std::string_view Packet422 = "packet.422";                    // ERR_NOMOTD
inline constexpr std::string_view Packet431 = "packet.431";                    // ERR_NONICKNAMEGIVEN
inline constexpr std::string_view Packet432 = "packet.432";                    // ERR_ERRONEUSNICKNAME
inline constexpr std::string_view Packet433 = "packet.433";                    // ERR_NICKNAMEINUSE
inline constexpr std::string_view Packet436 = "packet.436";                    // ERR_NICKCOLLISION
inline constexpr std::string_view Packet471 = "packet.471";                    // ERR_CHANNELISFULL
inline constexpr std::string_view Packet473 = "packet.473";                    // ERR_INVITEONLYCHAN
inline constexpr std::string_view Packet474 = "packet.474";                    // ERR_BANNEDFROMCHAN
inline constexpr std::string_view Packet475 = "packet.475";                    // ERR_BADCHANNELKEY
inline constexpr std::string_view Packet477 = "packet.477";                    // ERR_NEEDREGGEDNICK
inline constexpr std::string_view Packet489 = "packet.489";                    // ERR_SECUREONLYCHAN
inline constexpr std::string_view Packet730 = "packet.730";                    // RPL_MONONLINE
inline constexpr std::string_view Packet731 = "packet.731";                    // RPL_MONOFFLINE
inline constexpr std::string_view Packet734 = "packet.734";                    // ERR_MONLISTFULL
inline constexpr std::string_view Packet900 = "packet.900";                    // RPL_LOGGEDIN
inline constexpr std::string_view Packet901 = "packet.901";                    // RPL_LOGGEDOUT
inline constexpr std::string_view Packet902 = "packet.902";                    // ERR_NICKLOCKED
inline constexpr std::string_view Packet903 = "packet.903";                    // RPL_SASLSUCCESS
inline constexpr std::string_view Packet904 = "packet.904";                    // ERR_SASLFAIL
inline constexpr std::string_view Packet905 = "packet.905";                    // ERR_SASLTOOLONG
inline constexpr std::string_view Packet906 = "packet.906";                    // ERR_SASLABORTED
inline constexpr std::string_view Packet908 = "packet.908";                    // RPL_SASLMECHS

// CTCP requests (a PRIVMSG whose text starts with byte 0x01) the library
// acts on.
inline constexpr std::string_view CTCPAction = "ctcp.action";          // an action, "/me"
inline constexpr std::string_view CTCPVersion = "ctcp.version";        // VERSION, answered when asked to
inline constexpr std::string_view CTCPPing = "ctcp.ping";              // PING, answered when asked to
inline constexpr std::string_view CTCPTime = "ctcp.time";              // TIME, answered when asked to
inline constexpr std::string_view CTCPClientInfo = "ctcp.clientinfo";  // CLIENTINFO, answered when asked to

// Typed lines that the handlers in irc/handlers/ act on.
inline constexpr std::string_view InputText = "input.text";          // a line that is not a command
inline constexpr std::string_view InputMsg = "input.msg";            // /msg TARGET TEXT
inline constexpr std::string_view InputMe = "input.me";              // /me TEXT
inline constexpr std::string_view InputAction = "input.action";      // /action TEXT, as /me
inline constexpr std::string_view InputDescribe = "input.describe";  // /describe TARGET TEXT
inline constexpr std::string_view InputM = "input.m";                // /m MODES
inline constexpr std::string_view InputNpcc = "input.npcc";          // /npcc NICK TEXT (roleplay)
inline constexpr std::string_view InputNpcac = "input.npcac";        // /npcac NICK TEXT (roleplay)
inline constexpr std::string_view InputScenec = "input.scenec";      // /scenec TEXT (roleplay)

// Every name above, in the order above.
inline constexpr std::array All = {
    ClientConnecting, ClientConnect,
    ClientDisconnect, ClientReconnecting,
    ClientTick,       ClientDestroy,
    HookReady,        InfoRejoin,
    InfoSASL,         EchoAction,
    ErrorDial,        ErrorRead,
    ErrorWrite,       ErrorParse,
    ErrorSend,        ErrorInput,
    ErrorRejoin,      ErrorSASL,
    ErrorSTS,         ErrorHandler,
    ErrorLimit,       ErrorBatch,
    ErrorMonitor,     PacketPrivmsg,
    PacketNotice,     PacketJoin,
    PacketPart,       PacketKick,
    PacketQuit,       PacketNick,
    PacketMode,       PacketPing,
    PacketCap,        PacketAuthenticate,
    PacketAccount,    PacketAway,
    PacketChghost,    PacketSetname,
    PacketTagmsg,     Packet001,
    Packet005,        Packet324,
    Packet352,        Packet353,
    Packet366,        Packet376,
    Packet396,        Packet403,
    Packet405,        Packet422,
    Packet431,        Packet432,
    Packet433,        Packet436,
    Packet471,        Packet473,
    Packet474,        Packet475,
    Packet477,        Packet489,
    Packet730,        Packet731,
    Packet734,        Packet900,
    Packet901,        Packet902,
    Packet903,        Packet904,
    Packet905,        Packet906,
    Packet908,        CTCPAction,
    CTCPVersion,      CTCPPing,
    CTCPTime,         CTCPClientInfo,
    InputText,        InputMsg,
    InputMe,          InputAction,
    InputDescribe,    InputM,
    InputNpcc,        InputNpcac,
    InputScenec,
};

}  // namespace irc::events
