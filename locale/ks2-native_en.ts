<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name></name>
    <message id="IDS_BUTTON_COPY_TO_CB">
        <source>Copy Message</source>
        <translation>Copy Message</translation>
    </message>
    <message id="IDS_BUTTON_DOWNLOAD">
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message id="IDS_BUTTON_OPEN_ACCOUNT">
        <source>Open web account</source>
        <translation>Open web account</translation>
    </message>
    <message id="IDS_BUTTON_RETRY">
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
    <message id="IDS_CHAT_AUTHOR_BOT">
        <source>Hint</source>
        <translation>Hint</translation>
    </message>
    <message id="IDS_CHAT_AUTHOR_CLIENT">
        <source>Client</source>
        <translation>Client</translation>
    </message>
    <message id="IDS_CHAT_AUTHOR_ME">
        <source>You</source>
        <translation>You</translation>
    </message>
    <message id="IDS_CHAT_RCRQ_DEMO">
        <source>You requested access to client's workstation</source>
        <translation>You requested access to client's workstation</translation>
    </message>
    <message id="IDS_CHAT_RCRQ_DEMO_ALLOWED">
        <source>Client granted access to their workstation</source>
        <translation>Client granted access to their workstation</translation>
    </message>
    <message id="IDS_CHAT_RCRQ_OP">
        <source>You requested access to client’s workstation '{node}'</source>
        <translation>You requested access to client’s workstation '{node}'</translation>
    </message>
    <message id="IDS_CHAT_RCRQ_OP_ALLOWED">
        <source>{client} granted you access to their workstation '{node}'</source>
        <translation>{client} granted you access to their workstation '{node}'</translation>
    </message>
    <message id="IDS_CHAT_RCRQ_OP_DENIED">
        <source>Remote access permissions for '{node}' weren't granted or were revoked by {client}</source>
        <translation>Remote access permissions for '{node}' weren't granted or were revoked by {client}</translation>
    </message>
    <message id="IDS_CHAT_RC_CONNECTED">
        <source>Remote connection established</source>
        <translation>Remote connection established</translation>
    </message>
    <message id="IDS_CHAT_RC_DISCONNECTED">
        <source>Remote connection ended</source>
        <translation>Remote connection ended</translation>
    </message>
    <message id="IDS_CHAT_TEXT_CONNECTING">
        <source>Operator will be with you shortly</source>
        <translation>Operator will be with you shortly</translation>
    </message>
    <message id="IDS_CHAT_TITLE">
        <source>Timeline</source>
        <translation>Timeline</translation>
    </message>
    <message id="IDS_CHAT_TITLE_CONNECTING">
        <source>Connecting</source>
        <translation>Connecting</translation>
    </message>
    <message id="IDS_DELETE_MSG_1">
        <source>Delete message?

This message will be deleted for you and your client. You cannot undo this action.</source>
        <translation>Delete message?

This message will be deleted for you and your client. You cannot undo this action.</translation>
    </message>
    <message id="IDS_DELETE_MSG_N">
        <source>Delete messages?

Your messages will be deleted for you and your client. This action cannot be undone.</source>
        <translation>Delete messages?

Your messages will be deleted for you and your client. This action cannot be undone.</translation>
    </message>
    <message id="IDS_DEMOBOT_FINISHED">
        <source>That's it. Now you are ready to start adding real clients awaiting your help. To do this, use the New Client button under your profile picture.&lt;br&gt;&lt;br&gt;
If you feel like it, you can remove the demo client by opening the &lt;b&gt;Client Info&lt;/b&gt; tab and clicking the respective button at the top right of the client's profile.</source>
        <translation>That's it. Now you are ready to start adding real clients awaiting your help. To do this, use the New Client button under your profile picture.&lt;br&gt;&lt;br&gt;
If you feel like it, you can remove the demo client by opening the &lt;b&gt;Client Info&lt;/b&gt; tab and clicking the respective button at the top right of the client's profile.</translation>
    </message>
    <message id="IDS_DEMOBOT_RQ_GRANTED">
        <source>Here you go. Remote access was allowed. Click &lt;b&gt;Connect&lt;/b&gt; to remotely access the client's workstation and provide immediate assistance.</source>
        <translation>Here you go. Remote access was allowed. Click &lt;b&gt;Connect&lt;/b&gt; to remotely access the client's workstation and provide immediate assistance.</translation>
    </message>
    <message id="IDS_DEMOBOT_WAITING_FOR_END">
        <source>&lt;p&gt;Click &lt;b&gt;End Session&lt;/b&gt; to disconnect.&lt;/p&gt;</source>
        <translation>&lt;p&gt;Click &lt;b&gt;End Session&lt;/b&gt; to disconnect.&lt;/p&gt;</translation>
    </message>
    <message id="IDS_DEMOBOT_WAITING_FOR_RQ">
        <source>Click &lt;b&gt;Request Access&lt;/b&gt; on the сlient's remote screen icon to ask for permission to connect to their workstation.</source>
        <translation>Click &lt;b&gt;Request Access&lt;/b&gt; on the сlient's remote screen icon to ask for permission to connect to their workstation.</translation>
    </message>
    <message id="IDS_DEMOCLIENT_HELLO">
        <source>Hi there! I am here to demonstrate how the interaction with a real client takes place.</source>
        <translation>Hi there! I am here to demonstrate how the interaction with a real client takes place.</translation>
    </message>
    <message id="IDS_DEMOCLIENT_HELP">
        <source>The support requests and status changes will come up on this timeline.</source>
        <translation>The support requests and status changes will come up on this timeline.</translation>
    </message>
    <message id="IDS_DEMOCLIENT_THANKS">
        <source>Awesome, thanks! Looks like you solved the problem and everything works fine now! 👍</source>
        <translation>Awesome, thanks! Looks like you solved the problem and everything works fine now! 👍</translation>
    </message>
    <message id="IDS_DISCONNECT_TEXT">
        <source>Once disconnected, you won’t be able to use the same connection link again. To access the client’s workstation, you’ll have to provide them with a new connection link. Are you sure you want to disconnect now?</source>
        <translation>Once disconnected, you won’t be able to use the same connection link again. To access the client’s workstation, you’ll have to provide them with a new connection link. Are you sure you want to disconnect now?</translation>
    </message>
    <message id="IDS_DISCONNECT_TITLE">
        <source>Disconnect from the client?</source>
        <translation>Disconnect from the client?</translation>
    </message>
    <message id="IDS_ERROR_CLIENT_FORCED_LOGOUT">
        <source>Session interrupted

The Kestrune Client application with the same parameters has been started in another user account on this computer.  

To continue working in this user account, please restart Kestrune.
</source>
        <translation>Session interrupted

The Kestrune Client application with the same parameters has been started in another user account on this computer.  

To continue working in this user account, please restart Kestrune.
</translation>
    </message>
    <message id="IDS_ERROR_CLIENT_GENERIC">
        <source>Oops, something went wrong

Please copy the error code message and send it to your Operator for further instructions.

Error code: {error}</source>
        <translation>Oops, something went wrong

Please copy the error code message and send it to your Operator for further instructions.

Error code: {error}</translation>
    </message>
    <message id="IDS_ERROR_CLIENT_OFFLINE">
        <source>No connection with the server

Unable to connect to the Kestrune server. Either the server is temporarily down for maintenance or your workstation is currently offline. Please check your Internet connection and Firewall settings or try again later.
</source>
        <translation>No connection with the server

Unable to connect to the Kestrune server. Either the server is temporarily down for maintenance or your workstation is currently offline. Please check your Internet connection and Firewall settings or try again later.
</translation>
    </message>
    <message id="IDS_ERROR_CLIENT_USER_INACTIVE">
        <source>Application update required

This Kestrune Client application is outdated. Ask your Operator for a new client app link.</source>
        <translation>Application update required

This Kestrune Client application is outdated. Ask your Operator for a new client app link.</translation>
    </message>
    <message id="IDS_ERROR_CLIENT_WRONG_PROTO">
        <source>Update required

This version of the Kestrune Client application is outdated. Please update the application by clicking Download.</source>
        <translation>Update required

This version of the Kestrune Client application is outdated. Please update the application by clicking Download.</translation>
    </message>
    <message id="IDS_ERROR_OP_CAPTURE_FAILED">
        <source>Waiting to reconnect…

Unable to load the remote image. The user account on the remote workstation may have been locked or the support session has been interrupted by User Account Control. 

Please wait until the user account is unlocked or the UAC permission is confirmed.</source>
        <translation>Waiting to reconnect…

Unable to load the remote image. The user account on the remote workstation may have been locked or the support session has been interrupted by User Account Control. 

Please wait until the user account is unlocked or the UAC permission is confirmed.</translation>
    </message>
    <message id="IDS_ERROR_OP_CAPTURE_FAILED_ON_MAC">
        <source>Client's permission required

Please wait for the client to grant permission to record their screen.</source>
        <translation>Client's permission required

Please wait for the client to grant permission to record their screen.</translation>
    </message>
    <message id="IDS_ERROR_OP_CAPTURE_TIMEOUT">
        <source>Waiting to reconnect…

Unable to load the remote image. The connection to the client’s workstation has been interrupted.

Please contact your client to ascertain the issue.</source>
        <translation>Waiting to reconnect…

Unable to load the remote image. The connection to the client’s workstation has been interrupted.

Please contact your client to ascertain the issue.</translation>
    </message>
    <message id="IDS_ERROR_OP_CLIENT_CONNECT">
        <source>Connection failed

Unable to connect to the remote workstation. 

Please ask your client to start the Kestrune application and make sure their workstation is connected to the Internet.  

If the problem still persists, please contact our Support Team. 

</source>
        <translation>Connection failed

Unable to connect to the remote workstation. 

Please ask your client to start the Kestrune application and make sure their workstation is connected to the Internet.  

If the problem still persists, please contact our Support Team. 

</translation>
    </message>
    <message id="IDS_ERROR_OP_CLIENT_OFFLINE">
        <source>Waiting to reconnect…

Unable to connect to the remote workstation. The Kestrune Client app may have been closed, Internet connection lost, the supported workstation turned off, or a UAC consent prompt is being displayed on the client's workstation.

To continue your support session, please wait for the client to come back online or respond to their admin access system prompt.</source>
        <translation>Waiting to reconnect…

Unable to connect to the remote workstation. The Kestrune Client app may have been closed, Internet connection lost, the supported workstation turned off, or a UAC consent prompt is being displayed on the client's workstation.

To continue your support session, please wait for the client to come back online or respond to their admin access system prompt.</translation>
    </message>
    <message id="IDS_ERROR_OP_CLIENT_OFFLINE_QC">
        <source>Waiting to reconnect…

Unable to connect to the remote workstation. The Kestrune Client app may have been closed, Internet connection lost, the supported workstation turned off, or a UAC consent prompt is being displayed on the client's workstation.

To continue your support session, please wait for the client to come back online or respond to their admin access system prompt.</source>
        <translation>Waiting to reconnect…

Unable to connect to the remote workstation. The Kestrune Client app may have been closed, Internet connection lost, the supported workstation turned off, or a UAC consent prompt is being displayed on the client's workstation.

To continue your support session, please wait for the client to come back online or respond to their admin access system prompt.</translation>
    </message>
    <message id="IDS_ERROR_OP_INVALID_PARAM">
        <source>Can’t launch the Operator app

To be able to connect to a remote workstation, please launch the Kestrune Operator application from your web account.</source>
        <translation>Can’t launch the Operator app

To be able to connect to a remote workstation, please launch the Kestrune Operator application from your web account.</translation>
    </message>
    <message id="IDS_ERROR_OP_OFFLINE">
        <source>No connection with the server

Unable to connect to the Kestrune server. Please check your Internet connection and Firewall settings and try again.

If the problem still persists, try to restart the application or contact our Support Team. 
</source>
        <translation>No connection with the server

Unable to connect to the Kestrune server. Please check your Internet connection and Firewall settings and try again.

If the problem still persists, try to restart the application or contact our Support Team. 
</translation>
    </message>
    <message id="IDS_ERROR_OP_PERM_DENIED">
        <source>You've been disconnected

The remote client has revoked your remote access permission and disconnected you from their workstation.</source>
        <translation>You've been disconnected

The remote client has revoked your remote access permission and disconnected you from their workstation.</translation>
    </message>
    <message id="IDS_INSTRUCTION_CAPTION">
        <source>Action required on {node}</source>
        <translation>Action required on {node}</translation>
    </message>
    <message id="IDS_INSTRUCTION_LABEL_ACCESSIBILITY">
        <source>Remote Control</source>
        <translation>Remote Control</translation>
    </message>
    <message id="IDS_INSTRUCTION_LABEL_SCREENRECORDING">
        <source>Screen Recording</source>
        <translation>Screen Recording</translation>
    </message>
    <message id="IDS_INSTRUCTION_MESSAGE_CTRL">
        <source>Kestrune is requesting permission to control your computer remotely. To grant the permission, please do as follows:</source>
        <translation>Kestrune is requesting permission to control your computer remotely. To grant the permission, please do as follows:</translation>
    </message>
    <message id="IDS_INSTRUCTION_MESSAGE_VIEW">
        <source>Kestrune needs permission to record the content of your screen, even while using other applications. Please allow Kestrune to do so in {settings}:</source>
        <translation>Kestrune needs permission to record the content of your screen, even while using other applications. Please allow Kestrune to do so in {settings}:</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_FIRST_OPERATOR_MONTERREY_CTRL">
        <source>1) Navigate to System Preferences and choose Security &amp; Privacy &gt; Privacy &gt; Accessibility.</source>
        <translation>1) Navigate to System Preferences and choose Security &amp; Privacy &gt; Privacy &gt; Accessibility.</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_FIRST_OPERATOR_MONTERREY_VIEW">
        <source>1) Navigate to System Preferences &gt; Security &amp; Privacy &gt; Privacy &gt; Screen Recording.</source>
        <translation>1) Navigate to System Preferences &gt; Security &amp; Privacy &gt; Privacy &gt; Screen Recording.</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_FIRST_OPERATOR_VENTURA_CTRL">
        <source>1) Navigate to System Settings and choose Privacy &amp; Security &gt; Accessibility.</source>
        <translation>1) Navigate to System Settings and choose Privacy &amp; Security &gt; Accessibility.</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_FIRST_OPERATOR_VENTURA_VIEW">
        <source>1) Navigate to System Settings &gt; Privacy &amp; Security &gt; Screen Recording.</source>
        <translation>1) Navigate to System Settings &gt; Privacy &amp; Security &gt; Screen Recording.</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_LAST_MONTERREY_CTRL">
        <source> </source>
        <translation> </translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_LAST_MONTERREY_VIEW">
        <source>4) Quit and reopen Kestrune.</source>
        <translation>4) Quit and reopen Kestrune.</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_LAST_VENTURA_CTRL">
        <source>3) If requested, enter your password and click Modify Settings.</source>
        <translation>3) If requested, enter your password and click Modify Settings.</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_LAST_VENTURA_VIEW">
        <source>3) Enter your password and click Modify Settings.

4) Quit and reopen Kestrune.</source>
        <translation>3) Enter your password and click Modify Settings.

4) Quit and reopen Kestrune.</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_NEXT_MONTERREY">
        <source>2) Click the padlock icon in the bottom-left corner and enter your password to make changes.

3) Check the box next to the application name. Use the + button to add the app if not on the list:</source>
        <translation>2) Click the padlock icon in the bottom-left corner and enter your password to make changes.

3) Check the box next to the application name. Use the + button to add the app if not on the list:</translation>
    </message>
    <message id="IDS_INSTRUCTION_STEP_NEXT_VENTURA">
        <source>2) Turn permission on for the app in the list. Use the + button to add the app if not on the list:</source>
        <translation>2) Turn permission on for the app in the list. Use the + button to add the app if not on the list:</translation>
    </message>
    <message id="IDS_ITEM_COPY">
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message id="IDS_ITEM_COPY_BODY">
        <source>Copy Text</source>
        <translation>Copy Text</translation>
    </message>
    <message id="IDS_ITEM_DELETE_1">
        <source>Delete My Message</source>
        <translation>Delete My Message</translation>
    </message>
    <message id="IDS_ITEM_DELETE_N">
        <source>Delete My Messages</source>
        <translation>Delete My Messages</translation>
    </message>
    <message id="IDS_ITEM_DESELECT">
        <source>Deselect</source>
        <translation>Deselect</translation>
    </message>
    <message id="IDS_ITEM_SELECT">
        <source>Select</source>
        <translation>Select</translation>
    </message>
    <message id="IDS_ITEM_SELECT_ALL">
        <source>Select All</source>
        <translation>Select All</translation>
    </message>
    <message id="IDS_MENU_DISABLE_UI_EFFECTS">
        <source>Disable Visual Effects</source>
        <translation>Disable Visual Effects</translation>
    </message>
    <message id="IDS_MENU_FIT_HEIGHT">
        <source>Fit Screen Height</source>
        <translation>Fit Screen Height</translation>
    </message>
    <message id="IDS_MENU_FIT_WIDTH">
        <source>Fit Screen Width</source>
        <translation>Fit Screen Width</translation>
    </message>
    <message id="IDS_MENU_FRAME_RATE_HI">
        <source>Prioritize High Quality</source>
        <translation>Prioritize High Quality</translation>
    </message>
    <message id="IDS_MENU_FRAME_RATE_LO">
        <source>Prioritize Fast Connection</source>
        <translation>Prioritize Fast Connection</translation>
    </message>
    <message id="IDS_MENU_FRAME_RATE_MED">
        <source>Medium Quality &amp;&amp; Connection</source>
        <translation>Medium Quality &amp;&amp; Connection</translation>
    </message>
    <message id="IDS_MENU_ORIGINAL_SIZE">
        <source>Original Size</source>
        <translation>Original Size</translation>
    </message>
    <message id="IDS_MENU_SCALED_SIZE">
        <source>Optimal Fit</source>
        <translation>Optimal Fit</translation>
    </message>
    <message id="IDS_MENU_SEND_CTRL_ALT_DEL">
        <source>Send CTRL+ALT+DEL</source>
        <translation>Send CTRL+ALT+DEL</translation>
    </message>
    <message id="IDS_MON_MULTIPLE">
        <source>Multiple screens</source>
        <translation>Multiple screens</translation>
    </message>
    <message id="IDS_MON_NO_SEL">
        <source>Screen N/A</source>
        <translation>Screen N/A</translation>
    </message>
    <message id="IDS_MSG_PLACEHOLDER">
        <source>Write a message ...</source>
        <translation>Write a message ...</translation>
    </message>
    <message id="IDS_NODE_NO_SEL">
        <source>Workstation N/A</source>
        <translation>Workstation N/A</translation>
    </message>
    <message id="IDS_NODE_UNKNOWN">
        <source>Unknown OS</source>
        <translation>Unknown OS</translation>
    </message>
    <message id="IDS_OPERATOR_COMPANY_PREFIX">
        <source>Operator </source>
        <translation>Operator </translation>
    </message>
    <message id="IDS_PERMISSION_CTRL">
        <source>Remote control permission</source>
        <translation>Remote control permission</translation>
    </message>
    <message id="IDS_PERMISSION_DENIED">
        <source>Required</source>
        <translation>Required</translation>
    </message>
    <message id="IDS_PERMISSION_GRANTED">
        <source>Granted</source>
        <translation>Granted</translation>
    </message>
    <message id="IDS_PERMISSION_GRANTED_OPERATOR_CTRL">
        <source>{client} granted Kestrune permission to remotely control their workstation {node}</source>
        <translation>{client} granted Kestrune permission to remotely control their workstation {node}</translation>
    </message>
    <message id="IDS_PERMISSION_GRANTED_OPERATOR_VIEW">
        <source>{client} granted Kestrune permission to record the screen of their workstation {node}</source>
        <translation>{client} granted Kestrune permission to record the screen of their workstation {node}</translation>
    </message>
    <message id="IDS_PERMISSION_NEED_HELP">
        <source>Need help?</source>
        <translation>Need help?</translation>
    </message>
    <message id="IDS_PERMISSION_VIEW">
        <source>Screen recording permission</source>
        <translation>Screen recording permission</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_CLOSE">
        <source>Continue with new one-time link</source>
        <translation>Continue with new one-time link</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_FEATURE1">
        <source>Save chat history</source>
        <translation>Save chat history</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_FEATURE2">
        <source>Save client profiles</source>
        <translation>Save client profiles</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_FEATURE3">
        <source>Maintain a client list</source>
        <translation>Maintain a client list</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_FEATURE4">
        <source>Manage your company</source>
        <translation>Manage your company</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_FEATURE5">
        <source>Invite Operators</source>
        <translation>Invite Operators</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_FEATURE6">
        <source>And much more…</source>
        <translation>And much more…</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_HEADER">
        <source>Thank you for using Kestrune.</source>
        <translation>Thank you for using Kestrune.</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_HEADER_DENIED">
        <source>The connection has been ended by the client. Thank you for using Kestrune.</source>
        <translation>The connection has been ended by the client. Thank you for using Kestrune.</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_HEADER_GRAY">
        <source>Ready for more?</source>
        <translation>Ready for more?</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_REGISTER">
        <source>Create free account</source>
        <translation>Create free account</translation>
    </message>
    <message id="IDS_QCW_COMPLETE_TEXT">
        <source>Create a free Kestrune account and complement your remote support sessions with advanced
client and company management features.</source>
        <translation>Create a free Kestrune account and complement your remote support sessions with advanced
client and company management features.</translation>
    </message>
    <message id="IDS_QCW_COPIED">
        <source>Copied to clipboard</source>
        <translation>Copied to clipboard</translation>
    </message>
    <message id="IDS_QCW_COPY">
        <source>Copy link</source>
        <translation>Copy link</translation>
    </message>
    <message id="IDS_QCW_FOOTER">
        <source>Save your clients' information and support session history with a free Kestrune account.</source>
        <translation>Save your clients' information and support session history with a free Kestrune account.</translation>
    </message>
    <message id="IDS_QCW_LOADING">
        <source>Generating the link...</source>
        <translation>Generating the link...</translation>
    </message>
    <message id="IDS_QCW_NEED_HELP">
        <source>Need help?</source>
        <translation>Need help?</translation>
    </message>
    <message id="IDS_QCW_REGISTER">
        <source>Create account</source>
        <translation>Create account</translation>
    </message>
    <message id="IDS_QCW_SHARE">
        <source>Share the link to start a remote support session</source>
        <translation>Share the link to start a remote support session</translation>
    </message>
    <message id="IDS_QCW_SHARE2">
        <source>Copy the unique connection link and send it to your client via email, text, or any messaging app.</source>
        <translation>Copy the unique connection link and send it to your client via email, text, or any messaging app.</translation>
    </message>
    <message id="IDS_STATUS_TEXT_AWAY">
        <source>The connection to your remote client's workstation has timed out. Please ask your client to either restart their Kestrune application or contact you via Kestrune chat so you can request permission to connect to their workstation again.</source>
        <translation>The connection to your remote client's workstation has timed out. Please ask your client to either restart their Kestrune application or contact you via Kestrune chat so you can request permission to connect to their workstation again.</translation>
    </message>
    <message id="IDS_STATUS_TEXT_CONNECTING">
        <source>Please wait...</source>
        <translation>Please wait...</translation>
    </message>
    <message id="IDS_STATUS_TEXT_DISCONNECTED">
        <source>Disconnected from client </source>
        <translation>Disconnected from client </translation>
    </message>
    <message id="IDS_STATUS_TEXT_ERROR">
        <source>For further instructions, please get in touch with our Support Team. </source>
        <translation>For further instructions, please get in touch with our Support Team. </translation>
    </message>
    <message id="IDS_STATUS_TEXT_IDLE">
        <source>Waiting for connection with the remote client.

If the connection is not established in a few minutes, please restart the application and try again.


</source>
        <translation>Waiting for connection with the remote client.

If the connection is not established in a few minutes, please restart the application and try again.


</translation>
    </message>
    <message id="IDS_STATUS_TEXT_OFFLINE">
        <source>Unable to connect to the Kestrune server. Please check your Internet connection and Firewall settings and try again.

If the problem still persists, try to restart the application or contact our Support Team. </source>
        <translation>Unable to connect to the Kestrune server. Please check your Internet connection and Firewall settings and try again.

If the problem still persists, try to restart the application or contact our Support Team. </translation>
    </message>
    <message id="IDS_STATUS_TEXT_PENDING">
        <source>Loading the remote image… </source>
        <translation>Loading the remote image… </translation>
    </message>
    <message id="IDS_STATUS_TEXT_QC_WAIT_CLIENT">
        <source>Please wait for the client to grant remote access to their workstation.</source>
        <translation>Please wait for the client to grant remote access to their workstation.</translation>
    </message>
    <message id="IDS_STATUS_TITLE_AWAY">
        <source>You've been disconnected</source>
        <translation>You've been disconnected</translation>
    </message>
    <message id="IDS_STATUS_TITLE_CONNECTING">
        <source>Connecting to client</source>
        <translation>Connecting to client</translation>
    </message>
    <message id="IDS_STATUS_TITLE_DISCONNECTED">
        <source>Disconnected</source>
        <translation>Disconnected</translation>
    </message>
    <message id="IDS_STATUS_TITLE_ERROR">
        <source>Unknown error</source>
        <translation>Unknown error</translation>
    </message>
    <message id="IDS_STATUS_TITLE_IDLE">
        <source>Waiting…</source>
        <translation>Waiting…</translation>
    </message>
    <message id="IDS_STATUS_TITLE_OFFLINE">
        <source>Connection failed</source>
        <translation>Connection failed</translation>
    </message>
    <message id="IDS_STATUS_TITLE_PENDING">
        <source>Remote connection established</source>
        <translation>Remote connection established</translation>
    </message>
    <message id="IDS_STATUS_TITLE_QC_WAIT_CLIENT">
        <source>Remote access requested</source>
        <translation>Remote access requested</translation>
    </message>
    <message id="IDS_SYSTEM_SETTINGS_MONTERREY">
        <source>System Preferences</source>
        <translation>System Preferences</translation>
    </message>
    <message id="IDS_SYSTEM_SETTINGS_VENTURA">
        <source>System Settings</source>
        <translation>System Settings</translation>
    </message>
</context>
</TS>
